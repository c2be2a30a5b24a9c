import { useEffect, useState } from "react";
import { watchMobileLayout } from "./layout";

/** True while the window is narrower than the mobile breakpoint. */
export function useIsMobileLayout(): boolean {
  const [narrow, setNarrow] = useState(() => watchMobileLayout(() => {}).narrow);
  useEffect(() => {
    const watch = watchMobileLayout(setNarrow);
    setNarrow(watch.narrow);
    return watch.stop;
  }, []);
  return narrow;
}
