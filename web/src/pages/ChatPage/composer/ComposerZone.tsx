// Below the messages: the hint (no usable model, or an image history the
// chosen model cannot take), the error banner, the context notice, the
// composer and its footer note.

import { useNavigate } from "react-router";
import type { Message } from "../../../api/types";
import { ConnectionNotice } from "../../../components/ConnectionNotice";
import { useConnectionStore } from "../../../stores/connectionStore";
import { useModelsStore } from "../../../stores/modelsStore";
import { Composer } from "./Composer";
import { imageHistoryHint } from "./imageHistoryHint";
import type { ComposerState } from "./useComposer";

interface ComposerZoneProps {
  composer: ComposerState;
  /** The shown chat's messages, for what they ask of the chosen model. */
  messages: Message[];
  busy: boolean;
  pageError: string | null;
  contextNotice: string | null;
  onSend(): void;
  onStop(): void;
  onPreview(name: string, url: string): void;
}

export function ComposerZone({ composer, messages, pageError, contextNotice, ...rest }: ComposerZoneProps) {
  const navigate = useNavigate();
  const anyInstalled = useModelsStore((state) => state.initialized && state.models.some((model) => model.installed));
  const storeError = useModelsStore((state) => state.error);
  const connectionError = useConnectionStore((state) => state.error);
  // A lost runtime shows its notice, with a way to try again, once.
  const error = [pageError, storeError].find((text) => text !== null && text !== connectionError) ?? null;

  let hint: string | null = null;
  if (!anyInstalled) hint = "请先下载一个本地模型，然后再开始对话";
  else if (!composer.selectedModel) hint = "请先选择一个已下载的本地模型";
  else hint = imageHistoryHint(messages, composer.selectedModel);

  return (
    <div className="composer-zone">
      {connectionError === null && hint && <div className="inline-hint">{hint}</div>}
      <ConnectionNotice />
      {error && (
        <div className="inline-error" role="alert">
          {error}
        </div>
      )}
      {contextNotice && (
        <div className="context-notice">
          <span>{contextNotice}</span>
          <button type="button" onClick={() => navigate("/settings")}>
            去设置
          </button>
        </div>
      )}
      <Composer composer={composer} {...rest} />
      <div className="composer-note">本地运行，安心使用 · 请核对重要信息</div>
    </div>
  );
}
