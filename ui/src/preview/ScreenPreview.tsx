// The local screen preview card (capture shown on this computer only, never
// sent). It comes with the preview work; the App already places it inside the
// collapsed "Preview this computer’s screen locally" section.

export function ScreenPreview() {
  return null;
}
