// The full model catalog: filters by memory, one card per visible model with
// download, image-component completion and deletion through the models store.

import { useEffect, useState } from "react";
import { ShieldCheck } from "lucide-react";
import { ConnectionNotice } from "../../components/ConnectionNotice";
import { filterModels, kMemoryFilters, visibleModels } from "../../lib/models";
import type { MemoryFilterId } from "../../lib/models";
import { useConnectionStore } from "../../stores/connectionStore";
import { useModelsStore } from "../../stores/modelsStore";
import { ModelCard } from "./ModelCard";

export function ModelsPage() {
  const models = useModelsStore((state) => state.models);
  const initialized = useModelsStore((state) => state.initialized);
  const error = useModelsStore((state) => state.error);
  const errorModelId = useModelsStore((state) => state.errorModelId);
  const connectionError = useConnectionStore((state) => state.error);
  const [filter, setFilter] = useState<MemoryFilterId>("all");

  useEffect(() => {
    if (!initialized) void useModelsStore.getState().refresh();
  }, [initialized]);

  const visible = visibleModels(models);
  const shown = filterModels(visible, filter);
  // An error about one model shows on its card, where the user pressed; the
  // page's box keeps the rest. A lost runtime shows its notice (with a way to
  // try again) once: on that card when it was the card's action that failed.
  const cardWithError = error !== null && shown.some((model) => model.id === errorModelId) ? errorModelId : null;
  const lostAtCard = cardWithError !== null && error === connectionError;
  const pageError = error !== null && cardWithError === null && error !== connectionError ? error : null;
  const cardNotice = lostAtCard ? (
    <ConnectionNotice />
  ) : (
    <div className="page-error" role="alert">
      {error}
    </div>
  );

  return (
    <div className="content-page models-page">
      <div className="page-inner">
        <header className="page-header">
          <div>
            <h1>离线模型</h1>
            <p>精选少量稳定模型，覆盖低、中、高配置；下载后无需联网即可对话。</p>
          </div>
          {visible.length > 0 && <span className="badge models-count">{visible.length} 款精选</span>}
        </header>
        <div className="model-filters" role="group" aria-label="按内存筛选模型">
          {kMemoryFilters.map((option) => (
            <button
              key={option.id}
              type="button"
              className={`filter-button ${option.id === filter ? "active" : ""}`}
              aria-pressed={option.id === filter}
              onClick={() => setFilter(option.id)}
            >
              {option.label}
            </button>
          ))}
        </div>
        {!lostAtCard && <ConnectionNotice />}
        {pageError && (
          <div className="page-error" role="alert">
            {pageError}
          </div>
        )}
        <div className="model-list">
          {shown.map((model) => (
            <ModelCard key={model.id} model={model} notice={model.id === cardWithError ? cardNotice : null} />
          ))}
          {shown.length === 0 && (
            <EmptyList loaded={visible.length > 0 || (initialized && error === null)} initialized={initialized} />
          )}
        </div>
        <div className="models-note">
          <ShieldCheck size={16} /> 下载文件经过 SHA-256 完整性校验；模型推理和会话数据均保留在本机。
        </div>
      </div>
    </div>
  );
}

// Only a loaded list can be empty because of the filter; before that the
// page says it is still reading, and after a failed load the error says why.
function EmptyList({ loaded, initialized }: { loaded: boolean; initialized: boolean }) {
  if (loaded) return <div className="models-empty">这个筛选条件下暂无模型</div>;
  if (!initialized) return <div className="models-empty">正在读取模型列表…</div>;
  return null;
}
