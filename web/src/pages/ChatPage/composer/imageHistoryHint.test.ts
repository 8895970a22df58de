import { describe, expect, it } from "vitest";
import type { Message } from "../../../api/types";
import { model } from "../../../test/catalog";
import { imageHistoryHint } from "./imageHistoryHint";

describe("imageHistoryHint", () => {
  const withFile = (media_type: string, kind?: string) =>
    ({ id: "q1", role: "user", content: "看看", created_at: "2026-12-01T10:00:00Z", attachments: [{ name: "f", media_type, size: 1, kind }] });
  const textOnly = model({ id: "t", name: "文字模型" });
  const seeing = model({ id: "v", name: "看图模型", supports_image: true, vision_installed: true });
  const halfSeeing = model({ id: "h", name: "半装模型", supports_image: true, vision_installed: false });
  const cases: [string, Message[], ReturnType<typeof model> | undefined, string | null][] = [
    ["an image, a model without image support", [withFile("image/png", "image")], textOnly, "这个会话里有图片，文字模型 不支持图片。请换用支持图片的模型，或新建会话再问"],
    ["an image stored without a kind", [withFile("image/jpeg")], textOnly, "这个会话里有图片，文字模型 不支持图片。请换用支持图片的模型，或新建会话再问"],
    ["an image, a model missing its image component", [withFile("image/png", "image")], halfSeeing, "这个会话里有图片，请先在「离线模型」中补全 半装模型 的图片能力"],
    ["an image, a model that sees it", [withFile("image/png", "image")], seeing, null],
    ["a document only", [withFile("application/pdf", "document")], textOnly, null],
    ["an image, no model chosen", [withFile("image/png", "image")], undefined, null],
  ];
  for (const [name, messages, chosen, hint] of cases) {
    it(name, () => expect(imageHistoryHint(messages, chosen)).toBe(hint));
  }
});
