// A small catalog in the runtime's shape, for store and component tests.

import type { Model } from "../api/types";
import { kGiB } from "../lib/byteUnits";

export function model(overrides: Partial<Model> & Pick<Model, "id">): Model {
  return {
    name: overrides.id,
    provider: "Qwen",
    parameters: "4B",
    quantization: "Q4_K_M",
    tier: "balanced",
    recommendation: "默认推荐",
    capabilities: ["中文"],
    supports_image: false,
    vision_installed: false,
    source: "ggml-org",
    recommended: true,
    description: "说明",
    size: 2 * kGiB,
    min_memory: 16 * kGiB,
    context_length: 32768,
    license: "Qwen · Apache-2.0",
    installed: false,
    ...overrides,
  };
}

export const kCatalog: Model[] = [
  model({ id: "lite", name: "Qwen3 1.7B", tier: "lite", min_memory: 8 * kGiB, size: 1282439264, installed: true }),
  model({
    id: "vision",
    name: "Qwen3.5 4B",
    supports_image: true,
    vision_size: 675569344,
    size: 2740937888,
    min_memory: 16 * kGiB,
  }),
  model({ id: "pro", name: "Qwen3.5 9B", tier: "pro", min_memory: 24 * kGiB }),
  model({ id: "mid", name: "Mid 12G", min_memory: 12 * kGiB }),
  model({ id: "deep", name: "DeepSeek-R1 8B", provider: "DeepSeek", tier: "reasoning", min_memory: 24 * kGiB }),
  model({ id: "flag", name: "Qwen3.6 27B", tier: "flagship", min_memory: 32 * kGiB }),
  model({ id: "big", name: "Big", min_memory: 64 * kGiB }),
  model({ id: "legacy", name: "Qwen3 4B", tier: "legacy", recommended: false }),
];
