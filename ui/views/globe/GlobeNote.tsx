// What the idle screen shows in place of the globe when it cannot be drawn:
// a short note, with the rest of the layout left as it is. Part of the main
// module, so it shows even when the globe's own module fails to load.

import { Earth } from "lucide-react";

export type GlobeNoteReason = "no-webgl" | "failed";

export const GLOBE_NOTE_TEXT: Record<GlobeNoteReason, string> = {
  "no-webgl": "The network globe needs WebGL, which this window cannot draw.",
  failed: "The network globe could not be loaded.",
};

export function GlobeNote({ reason }: { reason: GlobeNoteReason }) {
  return (
    <div data-testid="globe-note" data-reason={reason} className="absolute inset-0 flex items-center justify-center p-6">
      <p className="flex max-w-xs items-center gap-2 text-center text-xs text-text-subtle">
        <Earth aria-hidden className="size-4 shrink-0" />
        {GLOBE_NOTE_TEXT[reason]}
      </p>
    </div>
  );
}
