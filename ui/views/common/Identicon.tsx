import { memo, useMemo } from "react";
import { colourText, IDENTICON_BACKGROUND, IDENTICON_GRID, identiconBytes, identiconCells, identiconColour } from "./identicon";

export const Identicon = memo(function Identicon({
  publicKey,
  size = 32,
  className,
}: {
  publicKey: string;
  size?: number;
  className?: string;
}) {
  const { cells, colour } = useMemo(() => {
    const bytes = identiconBytes(publicKey);
    return { cells: identiconCells(bytes), colour: colourText(identiconColour(bytes)) };
  }, [publicKey]);
  const cell = size / IDENTICON_GRID;
  return (
    <svg
      role="img"
      aria-label={`Avatar for ${publicKey.slice(-6)}`}
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      className={className}
    >
      {/* The avatar keeps one dark ground in both themes so its colours read the same everywhere. */}
      <rect width={size} height={size} rx={size * 0.2} fill={IDENTICON_BACKGROUND} />
      {cells.map(([row, column]) => (
        <rect key={`${row}-${column}`} x={column * cell} y={row * cell} width={cell} height={cell} fill={colour} />
      ))}
    </svg>
  );
});
