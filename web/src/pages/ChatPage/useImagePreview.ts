// The page's image preview: which image is shown large, if any.

import { useCallback, useEffect, useRef, useState } from "react";

export interface ImagePreview {
  name: string;
  url: string;
  /** The address was made for this dialog and is released when it closes. */
  revokeOnClose: boolean;
}

/** The open preview, if any; an address made for it is released when it closes or the page goes. */
export function useImagePreview() {
  const [shown, setShown] = useState<ImagePreview | null>(null);
  const current = useRef<ImagePreview | null>(null);
  const show = useCallback((next: ImagePreview | null) => {
    if (current.current?.revokeOnClose) URL.revokeObjectURL(current.current.url);
    current.current = next;
    setShown(next);
  }, []);
  useEffect(() => () => show(null), [show]);
  const close = useCallback(() => show(null), [show]);
  return { shown, open: show, close };
}
