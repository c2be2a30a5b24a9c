import { memo, useMemo } from "react";
import { colourText, IDENTICON_BACKGROUND, IDENTICON_GRID, identiconBytes, identiconCells, identiconColour } from "./identicon";

/**
 * The set cells as one path of squares, `cell` wide each. One element for
 * all the cells, where a square each made up to fifteen more elements per
 * message row to build, style, lay out and paint.
 */
export function identiconPath(cells: readonly (readonly [row: number, column: number])[], cell: number): string {
  return cells.map(([row, column]) => `M${column * cell} ${row * cell}h${cell}v${cell}h${-cell}z`).join("");
}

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
  const path = identiconPath(cells, size / IDENTICON_GRID);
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
      {path !== "" && <path d={path} fill={colour} />}
    </svg>
  );
});
