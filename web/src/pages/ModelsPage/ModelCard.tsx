// One catalog entry on the models page: identity, description, specifications,
// the action column for its current state, and a notice about the card's own
// action (a failed download, say) where the user pressed.

import { Check, Cpu, HardDriveDownload, MemoryStick, TextQuote } from "lucide-react";
import { useRef } from "react";
import type { ReactNode } from "react";
import type { ModelEntry } from "../../api/types";
import { ProviderLetter } from "../../components/ProviderLetter";
import { formatBytes } from "../../lib/format";
import { fullDownloadSize } from "../../lib/models";
import { useFocusKept } from "../../lib/useFocusKept";
import { useModelsStore } from "../../stores/modelsStore";
import { ModelActions } from "./ModelActions";

export function ModelCard({ model, notice }: { model: ModelEntry; notice?: ReactNode }) {
  const card = useRef<HTMLElement>(null);
  const deleting = useModelsStore((state) => state.deletingIds[model.id] === true);
  // Its actions change with the model's state; the focus stays on the card.
  useFocusKept(card, `${deleting}-${model.downloading}-${model.installed}-${model.vision_installed}`);
  return (
    <article ref={card} className={`model-row tier-${model.tier}`} aria-label={model.name}>
      <ProviderLetter provider={model.provider} className="model-letter" />
      <div className="model-main">
        <div className="model-title">
          <h2>{model.name}</h2>
          {/* The badges wrap as one, never leaving one behind on the name's line. */}
          <span className="model-badges">
            {model.recommendation && <span className="badge">{model.recommendation}</span>}
            {model.installed && (
              <span className="badge installed-badge">
                <Check size={12} strokeWidth={2.5} /> 已安装
              </span>
            )}
          </span>
        </div>
        <p className="model-description">{model.description}</p>
        <div className="model-capabilities">
          {model.capabilities.map((capability) => (
            <span key={capability} className="chip">
              {capability}
            </span>
          ))}
        </div>
        <p className="model-source">
          {model.source} · {model.license}
        </p>
      </div>
      <dl className="model-specs">
        <Spec icon={<HardDriveDownload size={15} />} value={formatBytes(fullDownloadSize(model))} caption="完整下载" />
        <Spec icon={<MemoryStick size={15} />} value={formatBytes(model.min_memory)} caption="建议内存" />
        <Spec icon={<Cpu size={15} />} value={model.parameters} caption={model.quantization} />
        <Spec icon={<TextQuote size={15} />} value={`${model.context_length / 1024}K`} caption="默认上下文" />
      </dl>
      <ModelActions model={model} />
      {notice && <div className="model-notice">{notice}</div>}
    </article>
  );
}

// A definition list's group holds only its term and its value: the caption
// is the term, and the stylesheet draws the value above it beside the icon.
function Spec({ icon, value, caption }: { icon: ReactNode; value: string; caption: string }) {
  return (
    <div className="model-spec">
      <dt>{caption}</dt>
      <dd>
        <span className="model-spec-icon">{icon}</span>
        {value}
      </dd>
    </div>
  );
}
