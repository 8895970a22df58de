// Offers a newer version once per start: 5 s after the interface starts it
// asks the shell's updater, and only an available update (not skipped, not
// snoozed) opens the dialog. Installing goes on when the dialog is hidden;
// the app restarts when it is done. Outside the shell nothing happens.

import { useEffect, useState } from "react";
import { Download } from "lucide-react";
import { isInsideShell } from "../../api/shell";
import type { AvailableUpdate } from "../../api/types";
import { errorText } from "../../lib/errors";
import { Modal } from "../Modal";
import { ProgressBar } from "../ProgressBar";
import { checkForUpdate, freshUpdate, installUpdate, kFirstCheckDelayMs, skipVersion, snoozeUpdates } from "./updater";

export function UpdatePrompt() {
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [visible, setVisible] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    if (!isInsideShell()) return;
    let live = true;
    const timer = setTimeout(() => {
      void checkForUpdate().then((result) => {
        if (!live || result.kind !== "available") return;
        setUpdate(result.update);
        setVisible(true);
      });
    }, kFirstCheckDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);

  if (!update || !visible) return null;

  const snooze = () => {
    snoozeUpdates();
    setVisible(false);
  };
  const skip = () => {
    skipVersion(update.version);
    setVisible(false);
  };
  // A retry asks the updater again: the failed attempt's description may be
  // what failed (a signature replaced on the server since), and the updater
  // installs only an update it has just described.
  const install = () => {
    const retrying = failure !== null;
    setProgress(0);
    setInstalling(true);
    setFailure(null);
    const attempt = async () => {
      const target = retrying ? await freshUpdate() : update;
      setUpdate(target);
      await installUpdate(target, setProgress);
    };
    attempt().catch((error: unknown) => {
      setFailure(errorText(error));
      setProgress(null);
      setInstalling(false);
    });
  };

  return (
    <Modal className="update-modal" label="软件更新" onClose={snooze} closeLabel="明天再提醒" closeOnBackdrop={false}>
      <div className="update-icon" aria-hidden="true">
        <Download size={20} />
      </div>
      <h2>Velmo {update.version} 已就绪</h2>
      {progress === null ? (
        <p className="modal-text">更新包含性能和稳定性改进。</p>
      ) : (
        <>
          <p className="modal-text">正在下载并校验… {progress}%</p>
          <ProgressBar percent={progress} label="更新进度" />
        </>
      )}
      {failure && (
        <div className="form-error" role="alert">
          {failure}
        </div>
      )}
      <div className="modal-actions">
        <button type="button" className="button ghost" onClick={skip}>
          跳过此版本
        </button>
        <button type="button" className="button primary" disabled={installing} onClick={install}>
          {failure ? "重试" : "更新并重启"}
        </button>
      </div>
    </Modal>
  );
}
