// Shown once another device of this identity rotated its keys: this device
// holds only the retired keys and has stopped talking to peers.

import { memo } from "react";
import { useNetwork } from "../../services/network/NetworkProvider";

export const IDENTITY_MOVED_TEXT = "This identity's keys were rotated on another device: sign in again with the new password";

export const IdentityMovedBanner = memo(function IdentityMovedBanner() {
  const { identityMoved } = useNetwork();
  if (identityMoved === null) return null;
  return (
    <div
      role="alert"
      data-testid="identity-moved"
      className="absolute inset-x-0 top-0 z-50 border-b border-status-danger bg-surface-1 px-4 py-2 text-center text-xs text-status-danger"
    >
      {IDENTITY_MOVED_TEXT}
    </div>
  );
});
