// The composer's model choice: installed models to choose from and the others
// to download, choosing a model as soon as its download completes.

import { useEffect, useRef, useState } from "react";
import { ChevronDown } from "lucide-react";
import { useNavigate } from "react-router";
import { visibleModels } from "../../lib/models";
import { useEscapeKey, useOutsidePress } from "../../lib/useDocumentEvents";
import { useModelsStore } from "../../stores/modelsStore";
import { DownloadableRow, InstalledOption } from "./PickerRows";

export interface ModelPickerProps {
  selectedModelId: string;
  selectModel(modelId: string): void;
  disabled: boolean;
}

export function ModelPicker({ selectedModelId, selectModel, disabled }: ModelPickerProps) {
  const models = useModelsStore((state) => state.models);
  const initialized = useModelsStore((state) => state.initialized);
  const [open, setOpen] = useState(false);
  const navigate = useNavigate();
  const latestSelect = useRef(selectModel);
  latestSelect.current = selectModel;

  useEffect(() => {
    if (!initialized) void useModelsStore.getState().refresh();
  }, [initialized]);
  useOutsidePress(open, ".model-picker", () => setOpen(false));
  useEscapeKey(() => setOpen(false), open);

  const visible = visibleModels(models);
  const installed = visible.filter((model) => model.installed);
  const downloadable = visible.filter((model) => !model.installed);
  const selected = models.find((model) => model.id === selectedModelId);

  const choose = (modelId: string) => {
    latestSelect.current(modelId);
    setOpen(false);
  };
  // Closing the menu does not stop the download; its completion still chooses.
  const downloadAndChoose = async (modelId: string) => {
    try {
      await useModelsStore.getState().download(modelId);
    } catch {
      return;
    }
    choose(modelId);
  };

  return (
    <div className="model-picker">
      <button
        type="button"
        className="composer-model-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((value) => !value)}
      >
        <span className="model-dot" aria-hidden="true" />
        <span className="model-button-name">{selected?.name ?? "选择模型"}</span>
        <ChevronDown size={14} />
      </button>
      {open && (
        <div className="model-picker-menu">
          <div className="picker-head">
            <h3>选择本地模型</h3>
            <p>模型只在这台电脑上运行</p>
          </div>
          <div className="picker-scroll">
            {installed.length > 0 && (
              <section role="listbox" aria-label="已安装">
                <div className="picker-section-label">已安装</div>
                {installed.map((model) => (
                  <InstalledOption
                    key={model.id}
                    model={model}
                    selected={model.id === selectedModelId}
                    onChoose={() => choose(model.id)}
                  />
                ))}
              </section>
            )}
            {downloadable.length > 0 && (
              <section aria-label="可下载">
                <div className="picker-section-label">可下载</div>
                {downloadable.map((model) => (
                  <DownloadableRow key={model.id} model={model} onDownload={() => void downloadAndChoose(model.id)} />
                ))}
              </section>
            )}
          </div>
          <button
            type="button"
            className="button secondary picker-manage"
            onClick={() => {
              setOpen(false);
              navigate("/models");
            }}
          >
            管理全部模型
          </button>
        </div>
      )}
    </div>
  );
}
