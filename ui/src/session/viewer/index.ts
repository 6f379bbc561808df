// The viewer's side of a session, for the session code to build on: input
// events and their conversion, the held keys and buttons and the remote video
// stage (its ICE restarts are in ../iceRecovery.ts, with the host's side).

export { HeldInput } from "./heldInput";
export type { KeyLike, SendInput } from "./heldInput";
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
