// Places on the page that the focus is handed to when the control the user
// acted on goes away (a dialog closes, a session ends, the connection is back).
// They take focus from scripts only (tabIndex -1).

export const TRUSTED_COMPUTERS_TITLE_ID = "trusted-computers-title";
export const SESSION_PANEL_ID = "session-panel";
export const SERVICE_STATUS_ID = "service-status";

export function elementById(id: string): HTMLElement | null {
  return document.getElementById(id);
}

/** Whether nothing has the focus (it fell to the page when its element went away). */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}
