// The user's own contact requests that wait for an answer, each with a way
// to take it back. Without this list a request to a peer that is offline or
// gone is repeated for the whole session and shown nowhere.

import { Clock } from "lucide-react";
import { memo, useMemo } from "react";
import { displayNameOrUnknown, findDisplayName } from "../../stores/messages";
import { useNetwork } from "../../services/network/NetworkProvider";
import { cancelOutgoingContactRequest, outgoingContactRequests, type OutgoingRequest } from "../../stores/contacts";
import { useContactRequestsVersion, useContactsVersion } from "../common/useStores";

/** What stands beside a pending request: the words the peer's row uses too. */
export function outgoingRequestState(request: Pick<OutgoingRequest, "state">): string {
  return request.state;
}

/**
 * The name for a request's row: one known from the peer's messages, else
 * the one it announced in the network map (the row above it shows that one
 * too), else "Unknown (...)".
 */
export function requestNameOf(
  known: (peerId: string) => string | undefined,
  mapPeers: readonly { peerId: string; displayName: string }[],
  unknown: (peerId: string) => string,
): (peerId: string) => string {
  return (peerId) => {
    const name = known(peerId);
    if (name !== undefined && name !== "") return name;
    const announced = mapPeers.find((peer) => peer.peerId === peerId)?.displayName;
    return announced !== undefined && announced !== "" ? announced : unknown(peerId);
  };
}

export function outgoingRequestLabel(request: Pick<OutgoingRequest, "peerId" | "displayName">, nameOf: (peerId: string) => string): string {
  return request.displayName !== "" ? request.displayName : nameOf(request.peerId);
}

/** Stateless: the list as given; the sidebar passes the stores' list and the cancel. */
export const OutgoingRequestList = memo(function OutgoingRequestList({
  requests,
  onCancel,
  nameOf,
}: {
  requests: readonly OutgoingRequest[];
  onCancel: (peerId: string) => void;
  nameOf: (peerId: string) => string;
}) {
  if (requests.length === 0) return null;
  return (
    <section aria-label="Sent contact requests">
      <h3 className="mt-3 flex items-center gap-1.5 px-3 pb-1 text-[0.7rem] uppercase tracking-wide text-text-subtle">
        <Clock className="size-3" aria-hidden="true" />
        sent requests
      </h3>
      {requests.map((request) => (
        <div key={request.peerId} data-testid="outgoing-request-row" className="flex items-center gap-2 px-3 py-1 text-xs">
          <span className="min-w-0 flex-1 truncate" title={request.peerId}>
            {outgoingRequestLabel(request, nameOf)}
          </span>
          <span className="shrink-0 text-text-subtle">{outgoingRequestState(request)}</span>
          <button
            type="button"
            aria-label={`Cancel contact request to ${request.peerId.slice(0, 8)}`}
            onClick={() => onCancel(request.peerId)}
            className="shrink-0 rounded px-1.5 py-0.5 text-status-danger hover:bg-surface-2"
          >
            cancel
          </button>
        </div>
      ))}
    </section>
  );
});

/** The list read from the page's contact list and request queue. */
export const OutgoingRequests = memo(function OutgoingRequests() {
  const contactsVersion = useContactsVersion();
  const requestsVersion = useContactRequestsVersion();
  const { topology } = useNetwork();
  const nameOf = useMemo(
    () => requestNameOf((id) => findDisplayName(id) ?? undefined, topology?.peers ?? [], displayNameOrUnknown),
    [topology],
  );
  const requests = useMemo(() => {
    void contactsVersion;
    void requestsVersion;
    return outgoingContactRequests();
  }, [contactsVersion, requestsVersion]);
  return (
    <OutgoingRequestList
      requests={requests}
      nameOf={nameOf}
      onCancel={(peerId) => void cancelOutgoingContactRequest(peerId)}
    />
  );
});
