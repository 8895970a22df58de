// Screen readers hear the status text from the page's status region (see
// ChatAnnouncer), which exists before the indicator appears.
export function WaitingIndicator({ statusText }: { statusText: string }) {
  return (
    <div className="waiting-indicator">
      <span className="waiting-dots" aria-hidden="true">
        <i />
        <i />
        <i />
      </span>
      <span>{statusText}</span>
    </div>
  );
}
