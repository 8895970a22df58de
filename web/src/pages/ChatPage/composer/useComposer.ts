// The composer's state: the text being typed, the files waiting to be sent,
// the chosen model, and the two ways a file arrives (the shell's native
// picker, or the web view's file chooser). An image's preview address comes
// from the page's PreviewAddresses and is released when its file leaves.

import { useCallback, useEffect, useRef, useState } from "react";
import { isInsideShell, pickLocalAttachment } from "../../../api/shell";
import type { ModelEntry } from "../../../api/types";
import { admissionError, isImageFile } from "../../../lib/attachments";
import type { PendingAttachment } from "../../../lib/attachments";
import { errorText } from "../../../lib/errors";
import { fileFromPicked, readTextPreview } from "../../../lib/fileReading";
import { randomId } from "../../../lib/randomId";
import { kSelectedModelKey } from "../../../lib/storageKeys";
import { useModelsStore } from "../../../stores/modelsStore";
import type { PreviewAddresses } from "./usePreviewAddresses";


function storedModelId(): string {
  try {
    return localStorage.getItem(kSelectedModelKey) ?? "";
  } catch {
    return "";
  }
}

function rememberModelId(modelId: string) {
  try {
    if (modelId === "") localStorage.removeItem(kSelectedModelKey);
    else localStorage.setItem(kSelectedModelKey, modelId);
  } catch {
    // Storage may be unavailable; the choice still holds for this page.
  }
}

export function useComposer(previews: PreviewAddresses, setPageError: (text: string | null) => void) {
  const [text, setText] = useState("");
  const [pending, setPending] = useState<PendingAttachment[]>([]);
  const [picking, setPicking] = useState(false);
  const [selectedModelId, setSelectedModelId] = useState(storedModelId);
  const models = useModelsStore((state) => state.models);
  const initialized = useModelsStore((state) => state.initialized);
  const fileInput = useRef<HTMLInputElement>(null);
  const textField = useRef<HTMLTextAreaElement>(null);
  const pendingRef = useRef(pending);
  pendingRef.current = pending;

  const selectedModel: ModelEntry | undefined = models.find((model) => model.installed && model.id === selectedModelId);

  // A model without image support cannot take the pending images; they go,
  // and the page says why instead of letting them vanish.
  const selectModel = useCallback(
    (modelId: string) => {
      setSelectedModelId(modelId);
      const model = useModelsStore.getState().models.find((entry) => entry.id === modelId);
      const dropped = model?.supports_image ? [] : pendingRef.current.filter((item) => item.kind === "image");
      if (dropped.length > 0) {
        dropped.forEach((item) => previews.release(item.previewUrl));
        setPending((current) => current.filter((item) => item.kind !== "image"));
      }
      setPageError(dropped.length > 0 ? droppedImagesNotice(dropped.length, model?.name) : null);
      rememberModelId(modelId);
    },
    [previews, setPageError],
  );

  // Once the list has loaded, a choice that is not installed gives way to the
  // first installed model, or to none.
  useEffect(() => {
    if (!initialized || models.some((model) => model.installed && model.id === selectedModelId)) return;
    selectModel(models.find((model) => model.installed)?.id ?? "");
  }, [initialized, models, selectedModelId, selectModel]);

  const addAttachments = async (files: File[], base64?: string) => {
    if (files.length === 0) return;
    if (fileInput.current) fileInput.current.value = "";
    const refusal = admissionError(pendingRef.current.map((item) => item.file), files, selectedModel);
    if (refusal) return setPageError(refusal);
    const entries = await Promise.all(
      files.map(async (file, index): Promise<PendingAttachment> => {
        if (isImageFile(file)) return { id: randomId(), file, kind: "image", previewUrl: previews.create(file) };
        const data = index === 0 ? base64 : undefined;
        return { id: randomId(), file, kind: "document", data, textPreview: await readTextPreview(file) };
      }),
    );
    setPending((current) => [...current, ...entries]);
    setPageError(null);
  };

  const pickAttachment = async (busy: boolean) => {
    if (!selectedModel || busy || picking) return;
    setPageError(null);
    if (!isInsideShell()) {
      if (fileInput.current) {
        fileInput.current.value = "";
        fileInput.current.click();
      }
      return;
    }
    setPicking(true);
    try {
      const picked = await pickLocalAttachment();
      if (picked) await addAttachments([fileFromPicked(picked)], picked.data);
    } catch (failure) {
      setPageError(errorText(failure));
    } finally {
      setPicking(false);
    }
  };

  const removeAttachment = (id: string) => {
    previews.release(pendingRef.current.find((item) => item.id === id)?.previewUrl);
    setPending((current) => current.filter((item) => item.id !== id));
  };

  return {
    text,
    setText,
    pending,
    setPending,
    pendingRef,
    picking,
    selectedModelId,
    selectedModel,
    selectModel,
    addAttachments,
    pickAttachment,
    removeAttachment,
    fileInput,
    textField,
  };
}

function droppedImagesNotice(count: number, modelName: string | undefined): string {
  const why = modelName ? `${modelName} 不支持图片` : "当前没有选择支持图片的模型";
  return `已移除 ${count} 张待发送的图片：${why}。如需发送图片，请切换支持图片的模型后重新添加`;
}

export type ComposerState = ReturnType<typeof useComposer>;
