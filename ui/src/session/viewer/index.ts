// The viewer's side of a session, for the session code to build on: input
// events and their conversion, the held keys and buttons, the ICE restart policy and the
// remote video stage.

export { HeldInput } from "./heldInput";
export type { KeyLike, SendInput } from "./heldInput";
export {
  isMediaConnected,
  MAX_ICE_RESTARTS,
  NEGOTIATION_CHECK_MS,
  RECOVERY_FAILED_TEXT,
  RESTART_RETRY_MS,
  ViewerIceRecovery,
  windowTimers,
} from "./iceRecovery";
export type { IceRecoveryState, RestartablePeer, Timers, ViewerIceRecoveryDeps } from "./iceRecovery";
export { mapElementPoint, mapToPicture } from "./pointMapping";
export type { DisplayedVideo } from "./pointMapping";
export { KEYBOARD_MODES, storedKeyboardMode, storeKeyboardMode } from "./keyboardMode";
export type { KeyboardMode } from "./keyboardMode";
export { keyEvent, lockStateEvent, pointerEvent, textEvent } from "./remoteInput";
export type { PicturePoint, PointerAction, RemoteInputEvent } from "./remoteInput";
export { MAX_ZOOM, MIN_ZOOM, RemoteVideoStage, VIEW_ONLY_TEXT, zoomedIn, zoomedOut } from "./RemoteVideoStage";
export type { RemoteVideoStageProps, RemoteVideoState } from "./RemoteVideoStage";
export { showsFirewallHint } from "./stageText";
export type { IceCheckCounts } from "./stageText";
export { wheelDistance } from "./wheel";
