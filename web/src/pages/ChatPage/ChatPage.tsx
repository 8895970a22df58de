// The conversation page under "/" and "/c/:chatId". One instance serves both
// routes (see App), so moving between them keeps its state. For now it shows
// the page frame and the welcome block.

import { useEffect } from "react";
import { ShieldCheck } from "lucide-react";
import { useNavigate } from "react-router";
import { useModelsStore } from "../../stores/modelsStore";

export function ChatPage() {
  const initialized = useModelsStore((state) => state.initialized);
  const anyInstalled = useModelsStore((state) => state.models.some((model) => model.installed));
  const error = useModelsStore((state) => state.error);

  useEffect(() => {
    if (!initialized) void useModelsStore.getState().refresh();
  }, [initialized]);

  return (
    <div className="chat-page">
      <header className="chat-header">
        <span className="local-status">
          <ShieldCheck size={14} /> 本地推理
        </span>
        <span className="chat-private-note">数据不离开这台电脑</span>
      </header>
      <div className="messages empty">
        <WelcomeBlock showModelButton={initialized && !anyInstalled} />
      </div>
      <div className="composer-zone">
        {error && (
          <div className="inline-error" role="alert">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}

function WelcomeBlock({ showModelButton }: { showModelButton: boolean }) {
  const navigate = useNavigate();
  return (
    <div className="welcome">
      <div className="welcome-mark" aria-hidden="true">
        V
      </div>
      <h1>有什么想问的？</h1>
      <p>对话在你的电脑上完成，不上传云端。</p>
      {showModelButton && (
        <button type="button" className="button primary" onClick={() => navigate("/models")}>
          选择一个离线模型
        </button>
      )}
    </div>
  );
}
