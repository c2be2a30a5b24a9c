// File names and transfers as the conversation shows them.

const PREVIEW_EXTENSIONS = new Set([".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"]);

/** Whether a file name gets an inline preview: by its last extension, in any letter case. */
export function isPreviewableImage(fileName: string): boolean {
  const dot = fileName.lastIndexOf(".");
  if (dot < 0) return false;
  return PREVIEW_EXTENSIONS.has(fileName.slice(dot).toLowerCase());
}

/** The part of a path after its last slash or backslash; the whole path when it has neither. */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export type TransferStatus = "pending" | "transferring" | "complete" | "error" | "interrupted" | string;

export function transferPercent(progress: number): number {
  // Halves go up, also for the floating-point near-halves a ratio produces.
  return Math.floor(progress * 100 + 0.5 + 1e-9);
}

export function transferLabel(status: TransferStatus, progress: number): string {
  const percent = transferPercent(progress);
  if (status === "complete") return "done";
  if (status === "error") return "error";
  if (status === "interrupted") return `paused ${percent}%`;
  return `${percent}%`;
}

export type TransferTone = "danger" | "warning" | "success";

export function transferTone(status: TransferStatus): TransferTone {
  if (status === "error") return "danger";
  if (status === "interrupted") return "warning";
  return "success";
}
