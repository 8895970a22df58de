// Runs a piece of work at most once per animation frame, however often it is
// requested. A streamed answer arrives in thousands of small pieces; drawing
// after each one would redraw the page far more often than a screen shows.

export interface FrameScheduler {
  request(): void;
  /** Runs the requested work now, if any is pending (at the end of a stream). */
  flush(): void;
}

// Animation frames stop while the window is hidden or minimised; the work
// must still happen, so a timer stands in after this long.
const kHiddenFallbackMs = 250;

export function createFrameScheduler(run: () => void): FrameScheduler {
  let frame: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const flush = () => {
    if (timer === undefined) return;
    if (frame !== undefined) cancelAnimationFrame(frame);
    clearTimeout(timer);
    frame = timer = undefined;
    run();
  };

  return {
    request() {
      if (timer !== undefined) return;
      timer = setTimeout(flush, kHiddenFallbackMs);
      if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(flush);
    },
    flush,
  };
}
