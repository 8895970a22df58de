// The composer's model choice: installed models to choose from and the others
// to download, choosing a model as soon as its download completes.
//
// Keyboard: opening the menu puts focus on the chosen model (else the first
// control); the arrow keys move between the menu's controls; Escape closes
// it, and focus leaving the picker closes it too. A menu that closes while
// it holds the focus gives it back to the picker's button.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { FocusEvent, KeyboardEvent } from "react";
import { ChevronDown } from "lucide-react";
import { useNavigate } from "react-router";
import { visibleModels } from "../../lib/models";
import { focusableIn, moveFocus } from "../../lib/focus";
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
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!initialized) void useModelsStore.getState().refresh();
  }, [initialized]);

  useLayoutEffect(() => {
    const menu = menuRef.current;
    if (open && menu) (menu.querySelector<HTMLElement>("[aria-selected=true]") ?? focusableIn(menu)[0])?.focus();
  }, [open]);

  // A download's completion closes the menu after its row, and the focus in
  // it, have gone.
  const close = () => {
    const focus = document.activeElement;
    const menuHadFocus = menuRef.current?.contains(focus) || (menuRef.current && focus === document.body);
    if (menuHadFocus) buttonRef.current?.focus();
    setOpen(false);
  };
  useOutsidePress(open, ".model-picker", () => setOpen(false));
  useEscapeKey(close, open);

  const visible = visibleModels(models);
  const installed = visible.filter((model) => model.installed);
  const downloadable = visible.filter((model) => !model.installed);
  const selected = models.find((model) => model.id === selectedModelId);

  const choose = (modelId: string) => {
    latestSelect.current(modelId);
    close();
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

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = ({ ArrowDown: 1, ArrowUp: -1 } as Record<string, 1 | -1>)[event.key];
    if (!step) return;
    event.preventDefault();
    moveFocus(focusableIn(event.currentTarget), step);
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    const to = event.relatedTarget;
    if (to instanceof Node && !event.currentTarget.contains(to)) setOpen(false);
  };

  return (
    <div className="model-picker" onBlur={onBlur}>
      <button
        ref={buttonRef}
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
        <div ref={menuRef} className="model-picker-menu" onKeyDown={onKeyDown}>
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
