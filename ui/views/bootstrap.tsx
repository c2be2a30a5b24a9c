import { createRoot } from "react-dom/client";
import { createBrowserRouter, Navigate, RouterProvider } from "react-router";
import { installCrashHooks } from "../base/crash";
import { applyStoredTheme } from "../base/theme";
import { prepareDateFormats } from "./common/format";
import { RouteGate } from "./identity/RouteGate";
import { SetupView } from "./identity/SetupView";
import { UnlockView } from "./identity/UnlockView";
import { MainLayout } from "./sidebar/MainLayout";

export function createAppRouter() {
  return createBrowserRouter([
    { element: <RouteGate />, children: [{ path: "/", element: <MainLayout /> }] },
    { path: "/setup", element: <SetupView /> },
    { path: "/unlock", element: <UnlockView /> },
    { path: "*", element: <Navigate to="/" replace /> },
  ]);
}

let started = false;

/** Starts the interface once: theme, crash hooks, then the router. */
export function bootstrap(): void {
  if (started) return;
  started = true;
  applyStoredTheme();
  installCrashHooks();
  const root = document.getElementById("root");
  if (!root) throw new Error("the entry document has no #root element");
  createRoot(root).render(<RouterProvider router={createAppRouter()} />);
  // The first date formatter loads the locale's data: made in an idle
  // moment, not in the first conversation the user opens.
  if (typeof requestIdleCallback === "function") requestIdleCallback(() => prepareDateFormats());
  else setTimeout(prepareDateFormats, 0);
}
