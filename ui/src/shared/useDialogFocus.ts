import { useEffect, type RefObject } from "react";

// While a dialog shows the item named by `key`, focus sits on `target`;
// when it closes (or shows another item), focus goes back to where it was,
// if that element is still on the page.
export function useDialogFocus(key: string | undefined, target: RefObject<HTMLElement | null>) {
  useEffect(() => {
    if (key === undefined) return;
    const previous = document.activeElement;
    target.current?.focus();
    return () => {
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, [key, target]);
}
