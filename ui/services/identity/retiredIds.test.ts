import { describe, expect, it } from "vitest";
import { loadRetiredIds, loadRetiredIdsFor, recordRotation, RETIRED_IDS_SETTING, type SettingAccess } from "./retiredIds";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const OTHER = "d".repeat(64);

function settings(initial: Record<string, string> = {}): SettingAccess & { values: Record<string, string> } {
  const values = { ...initial };
  return {
    values,
    dbGetAppSetting: async (key) => values[key] ?? null,
    dbSetAppSetting: async (key, value) => {
      values[key] = value;
    },
  };
}

describe("retired own ids", () => {
  it("chains rotations: each new id holds every earlier one, oldest first", async () => {
    const db = settings();
    await recordRotation(A, B, db);
    expect(await loadRetiredIds(B, db)).toEqual([A]);
    await recordRotation(B, C, db);
    expect(await loadRetiredIds(C, db)).toEqual([A, B]);
    expect(await loadRetiredIds(B, db)).toEqual([]);
  });

  it("keeps another identity's list and never lists the current id as retired", async () => {
    const db = settings({ [RETIRED_IDS_SETTING]: JSON.stringify({ [OTHER]: [A] }) });
    await recordRotation(A, B, db);
    await recordRotation(B, A, db);
    expect(await loadRetiredIds(A, db)).toEqual([B]);
    expect(await loadRetiredIds(OTHER, db)).toEqual([A]);
  });

  it("reads the setting before the own id is known, and finds none without an id", async () => {
    const db = settings({ [RETIRED_IDS_SETTING]: JSON.stringify({ [B]: [A] }) });
    const asked: string[] = [];
    const read = db.dbGetAppSetting;
    db.dbGetAppSetting = (key) => (asked.push(key), read(key));
    let known: (id: string) => void = () => {};
    const loading = loadRetiredIdsFor(new Promise<string>((resolve) => (known = resolve)), db);
    await Promise.resolve();
    expect(asked).toEqual([RETIRED_IDS_SETTING]);
    known(B);
    expect(await loading).toEqual([A]);
    expect(await loadRetiredIdsFor(Promise.reject(new Error("no identity")), db)).toEqual([]);
  });

  it.each([["not json"], ["[1,2]"], [JSON.stringify({ [A]: "x" })], [JSON.stringify({ short: [B] })]])("reads %s as none", async (value) => {
    const db = settings({ [RETIRED_IDS_SETTING]: value });
    expect(await loadRetiredIds(A, db)).toEqual([]);
  });
});
