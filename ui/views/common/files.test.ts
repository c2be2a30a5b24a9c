import { describe, expect, it } from "vitest";
import { baseName, isPreviewableImage, transferLabel, transferTone } from "./files";

describe("files", () => {
  it.each<[string, boolean]>([
    ["photo.PNG", true],
    ["a.b.jpeg", true],
    ["x.webp", true],
    ["x.bmp", true],
    ["archive.zip", false],
    ["png", false],
    ["image.png.zip", false],
    [".gif", true],
  ])("%s gets a preview: %s", (name, preview) => {
    expect(isPreviewableImage(name)).toBe(preview);
  });

  it.each<[string, string]>([
    ["/home/a/pic.png", "pic.png"],
    ["C:\\Users\\a\\doc.txt", "doc.txt"],
    ["plain", "plain"],
    ["/dir/", ""],
  ])("name of %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each<[string, number, string, string]>([
    ["interrupted", 0.456, "paused 46%", "warning"],
    ["complete", 0.3, "done", "success"],
    ["error", 0.5, "error", "danger"],
    ["transferring", 0.125, "13%", "success"],
    ["transferring", 0.005, "1%", "success"],
    ["pending", 0, "0%", "success"],
  ])("%s at %d reads %s", (status, progress, label, tone) => {
    expect(transferLabel(status, progress)).toBe(label);
    expect(transferTone(status)).toBe(tone);
  });
});
