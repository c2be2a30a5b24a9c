// The cards of file transfer in a conversation: a file offer with its
// accept and progress, a folder offer (a bounded list, the rest on demand),
// and a transfer that has no offer entry. Each is drawn again only when its
// own record changes.

import { memo, useState } from "react";
import { openFolder, shellBridgeAvailable } from "../../base/shell";
import { isPreviewableImage } from "../common/files";
import { formatFileSize, formatTime } from "../common/format";
import { copyText } from "../common/clipboard";
import { ImagePreview } from "./ImagePreview";
import { TransferProgress } from "./TransferProgress";
import { dirFileState, savedPlace, type DirOfferView, type TransferView } from "./fileRecords";

/** Entries a folder card lists before "and N more". */
export const DIR_PREVIEW_FILES = 5;

const BUTTON = "rounded border border-input px-1.5 text-xs hover:bg-surface-2 disabled:opacity-50";

/** Opens the folder a received file was saved in; the error text when the host refuses or fails. */
export async function openSavedFolder(savedPath: string): Promise<string | null> {
  try {
    await openFolder(savedPlace(savedPath).folder);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

/** Where a received file was saved, with its folder's path to copy and a way to open the folder. */
const SavedAt = memo(function SavedAt({ savedPath }: { savedPath: string }) {
  const { name, folder } = savedPlace(savedPath);
  const [copied, setCopied] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  return (
    <p data-testid="saved-at" className="mt-1 flex flex-wrap items-center gap-1 text-xs text-text-subtle">
      saved as <span className="font-bold text-foreground">{name}</span> in <span className="break-all">{folder}</span>
      <button
        type="button"
        className={BUTTON}
        onClick={() => {
          void copyText(folder);
          setCopied(true);
          setTimeout(() => setCopied(false), 2000);
        }}
      >
        {copied ? "copied" : "copy folder path"}
      </button>
      <button
        type="button"
        className={BUTTON}
        onClick={() => {
          setOpenError(null);
          void openSavedFolder(savedPath).then(setOpenError);
        }}
      >
        open folder
      </button>
      {openError && <span role="alert" className="break-all text-status-danger">{openError}</span>}
    </p>
  );
});

export interface FileOfferCardProps {
  messageId: string;
  timestamp: number;
  senderLabel: string;
  mine: boolean;
  fileId: string;
  fileName: string;
  fileSize: number;
  transfer: TransferView | undefined;
  /** The offer waits for the user's accept. */
  acceptable: boolean;
  peerOnline: boolean;
  onAccept: (fileId: string) => void;
}

export const FileOfferCard = memo(function FileOfferCard(p: FileOfferCardProps) {
  const { transfer } = p;
  return (
    <div id={`msg-${p.messageId}`} data-testid="file-card" className="px-3 py-row">
      <div className="rounded border border-border-subtle bg-surface-1 p-2 text-sm">
        <p className="text-xs text-text-subtle">
          {formatTime(p.timestamp)} {p.senderLabel} {p.mine ? "sent" : "offers"} a file:
        </p>
        <p>
          <span className="font-bold">{p.fileName}</span> <span className="text-xs text-text-subtle">{formatFileSize(p.fileSize)}</span>
        </p>
        {transfer ? (
          <TransferProgress transfer={transfer} />
        ) : (
          !p.mine &&
          p.acceptable && (
            <p className="mt-1 flex items-center gap-2 text-xs">
              <button type="button" onClick={() => p.onAccept(p.fileId)} className={BUTTON}>
                accept
              </button>
              {!p.peerOnline && <span className="text-text-subtle">the peer is offline: the file comes once it is back</span>}
            </p>
          )
        )}
        {transfer?.direction === "receive" && transfer.status === "complete" && transfer.savedPath && <SavedAt savedPath={transfer.savedPath} />}
        {shellBridgeAvailable && transfer?.direction === "receive" && transfer.status === "complete" && transfer.savedPath && isPreviewableImage(p.fileName) && (
          <ImagePreview savedPath={transfer.savedPath} />
        )}
      </div>
    </div>
  );
});

export interface DirOfferCardProps {
  offer: DirOfferView;
  /** "alice shares" or "you shared". */
  label: string;
  /** Only for a card with files asked for; otherwise absent, so progress elsewhere does not draw it again. */
  transfers?: ReadonlyMap<string, TransferView>;
  onRequest?: (dirId: string, fileName: string) => void;
}

const NO_TRANSFERS: ReadonlyMap<string, TransferView> = new Map();

const DirFileRow = memo(function DirFileRow({
  offer,
  file,
  transfers,
  onRequest,
}: {
  offer: DirOfferView;
  file: { name: string; size: number };
  transfers: ReadonlyMap<string, TransferView>;
  onRequest?: (dirId: string, fileName: string) => void;
}) {
  const state = dirFileState(offer, file.name, transfers);
  return (
    <p className="flex items-center gap-2 text-xs">
      <span className="min-w-0 flex-1 truncate">{file.name}</span>
      <span className="text-text-subtle">{formatFileSize(file.size)}</span>
      {onRequest &&
        (state.canRequest ? (
          <button type="button" onClick={() => onRequest(offer.dirId, file.name)} className={BUTTON}>
            {state.label}
          </button>
        ) : (
          <span data-testid="dir-file-state" className="text-text-subtle">
            {state.label}
          </span>
        ))}
    </p>
  );
});

export const DirOfferCard = memo(function DirOfferCard({ offer, label, transfers, onRequest }: DirOfferCardProps) {
  const [open, setOpen] = useState(false);
  const files = offer.files;
  const shown = open ? files : files.slice(0, DIR_PREVIEW_FILES);
  const rest = files.length - DIR_PREVIEW_FILES;
  return (
    <div data-testid="dir-card" className="px-3 py-row">
      <div className="rounded border border-border-subtle bg-surface-1 p-2 text-sm">
        <p className="text-xs text-text-subtle">
          {label} directory: <span className="font-bold text-foreground">{offer.dirName}</span>/ ({files.length} file{files.length === 1 ? "" : "s"})
        </p>
        <div className={open ? "max-h-64 overflow-y-auto" : undefined}>
          {shown.map((file) => (
            <DirFileRow key={file.name} offer={offer} file={file} transfers={transfers ?? NO_TRANSFERS} onRequest={onRequest} />
          ))}
        </div>
        {rest > 0 && (
          <button type="button" className={`${BUTTON} mt-1`} onClick={() => setOpen((v) => !v)}>
            {open ? "show fewer" : `and ${rest} more`}
          </button>
        )}
      </div>
    </div>
  );
});
