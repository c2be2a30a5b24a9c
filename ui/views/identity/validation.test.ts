import { describe, expect, it } from "vitest";
import { confirmMismatch, passwordHint, setupError, unlockError } from "./validation";

const GOOD = "password";

describe("set-up rules, in their order", () => {
  it.each([
    { name: "", password: GOOD, confirm: GOOD, error: "Username cannot be empty" },
    { name: "   ", password: GOOD, confirm: GOOD, error: "Username cannot be empty" },
    { name: "a".repeat(50), password: GOOD, confirm: GOOD, error: null },
    { name: ` ${"a".repeat(50)}\t`, password: GOOD, confirm: GOOD, error: null },
    { name: "a".repeat(51), password: GOOD, confirm: GOOD, error: "Username must be 50 characters or fewer" },
    { name: "a".repeat(51), password: "short", confirm: "x", error: "Username must be 50 characters or fewer" },
    { name: "alice", password: "1234567", confirm: "1234567", error: "Password must be at least 8 characters" },
    { name: "alice", password: "short", confirm: "other", error: "Password must be at least 8 characters" },
    { name: "alice", password: GOOD, confirm: "passwore", error: "Passwords do not match" },
    { name: "alice", password: `${GOOD} `, confirm: GOOD, error: "Passwords do not match" },
    { name: "alice", password: "        ", confirm: "        ", error: null },
  ])("$name / $password / $confirm: $error", ({ name, password, confirm, error }) => {
    expect(setupError(name, password, confirm)).toBe(error);
  });
});

describe("password hint", () => {
  it.each([
    ["", null],
    ["a", "Password must be at least 8 characters (7 more needed)"],
    ["abcde", "Password must be at least 8 characters (3 more needed)"],
    ["abcdefg", "Password must be at least 8 characters (1 more needed)"],
    ["abcdefgh", null],
    ["abcdefghijk", null],
  ])("%j gives %s", (password, hint) => {
    expect(passwordHint(password)).toBe(hint);
  });
});

describe("unlock rules", () => {
  it.each([
    { needsUsername: true, name: " ", password: "x", error: "Username cannot be empty" },
    { needsUsername: true, name: "", password: "", error: "Username cannot be empty" },
    { needsUsername: true, name: "bob", password: "", error: "Password cannot be empty" },
    { needsUsername: false, name: "", password: "", error: "Password cannot be empty" },
    { needsUsername: false, name: "", password: "x", error: null },
    { needsUsername: true, name: "bob", password: " ", error: null },
  ])("needs name $needsUsername, $name / $password: $error", ({ needsUsername, name, password, error }) => {
    expect(unlockError(needsUsername, name, password)).toBe(error);
  });
});

describe("the confirmation while it is typed", () => {
  it.each([
    { password: "password", confirm: "", out: null },
    { password: "password", confirm: "pass", out: "Passwords do not match" },
    { password: "password", confirm: "password", out: null },
    { password: "", confirm: "x", out: "Passwords do not match" },
  ])("$password / $confirm: $out", ({ password, confirm, out }) => {
    expect(confirmMismatch(password, confirm)).toBe(out);
  });
});
