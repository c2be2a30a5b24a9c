// An inline preview of a transferred image, served by the host's asset route
// (which answers only for images the user picked or saved). The file name is
// never used as markup; the path goes only into the address.

import { memo, useState } from "react";
import { assetUrl } from "../../base/shell";

export const ImagePreview = memo(function ImagePreview({ savedPath }: { savedPath: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  const src = assetUrl(savedPath);
  const open = () => window.open(src, "_blank", "noopener,noreferrer");
  return (
    <img
      src={src}
      alt="Transferred file preview"
      loading="lazy"
      tabIndex={0}
      role="button"
      onError={() => setFailed(true)}
      onClick={open}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          open();
        }
      }}
      className="mt-2 max-h-[300px] max-w-full cursor-pointer rounded object-contain md:max-w-96"
    />
  );
});
