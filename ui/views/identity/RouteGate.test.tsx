import { createElement, type ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { MemoryRouter, Route, Routes } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";

const session = vi.hoisted(() => ({ begun: 0 }));

vi.mock("../../services/network/NetworkProvider", () => ({
  beginSession: () => {
    session.begun += 1;
  },
  NetworkProvider: ({ children }: { children: ReactNode }) => children,
  whenBegunFirstScreen: () => Promise.resolve(),
}));

const { RouteGate, enterUnlocked } = await import("./RouteGate");

/** The "/" branch as the router mounts it, rendered once (no effect runs, so no check answers). */
function renderMain(): string {
  return renderToStaticMarkup(
    createElement(
      MemoryRouter,
      { initialEntries: ["/"] },
      createElement(Routes, null, createElement(Route, { element: createElement(RouteGate) }, createElement(Route, { path: "/", element: createElement("p", null, "main window") }))),
    ),
  );
}

describe("the route gate", () => {
  beforeEach(() => {
    session.begun = 0;
  });

  it("shows nothing until its checks have answered", () => {
    expect(renderMain()).toBe("");
    expect(session.begun).toBe(0);
  });

  it("after an unlock on this page, begins the session before any window and still shows nothing on the gate's first render", () => {
    enterUnlocked();
    // The session's reads went out with the unlock, before any window.
    expect(session.begun).toBe(1);
    // The window waits for the first screen's stores instead of drawing an empty one.
    expect(renderMain()).toBe("");
    expect(renderMain()).toBe("");
    expect(session.begun).toBe(1);
  });
});
