// Where a point on the screen falls on the remote picture.
//
// The video is fitted into its box with its aspect ratio kept, so the box may
// show bars beside or above the picture; a point on those bars is not on the
// remote screen and must not move the host's pointer. The box is taken as
// displayed, so the zoom (a scale transform of the video) is included.

import type { PicturePoint } from "./remoteInput";

export interface DisplayedVideo {
  /** The picture's own size in pixels (0 until the first frame). */
  videoWidth: number;
  videoHeight: number;
  /** The element's box on screen, transforms included. */
  box: { left: number; top: number; width: number; height: number };
}

/** The point as fractions of the picture (also beyond its edges), or null when nothing is shown. */
function pictureFraction(video: DisplayedVideo, clientX: number, clientY: number): PicturePoint | null {
  const { videoWidth, videoHeight, box } = video;
  if (videoWidth <= 0 || videoHeight <= 0 || box.width <= 0 || box.height <= 0) return null;
  const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
  const pictureWidth = videoWidth * scale;
  const pictureHeight = videoHeight * scale;
  const pictureLeft = box.left + (box.width - pictureWidth) / 2;
  const pictureTop = box.top + (box.height - pictureHeight) / 2;
  return { x: (clientX - pictureLeft) / pictureWidth, y: (clientY - pictureTop) / pictureHeight };
}

/** The point as fractions of the picture, or null when it is not on the picture. */
export function mapToPicture(video: DisplayedVideo, clientX: number, clientY: number): PicturePoint | null {
  const point = pictureFraction(video, clientX, clientY);
  if (!point || !(point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1)) return null;
  return point;
}

/**
 * The nearest point on the picture's edge for a point beside it: where a
 * drag that left the picture holds the host's pointer. Null when nothing is
 * shown.
 */
export function clampToPicture(video: DisplayedVideo, clientX: number, clientY: number): PicturePoint | null {
  const point = pictureFraction(video, clientX, clientY);
  if (!point || !Number.isFinite(point.x) || !Number.isFinite(point.y)) return null;
  const clamp = (value: number) => Math.min(1, Math.max(0, value));
  return { x: clamp(point.x), y: clamp(point.y) };
}

/** A video element as it is shown now. */
export function displayedVideo(video: HTMLVideoElement): DisplayedVideo {
  const rect = video.getBoundingClientRect();
  return {
    videoWidth: video.videoWidth,
    videoHeight: video.videoHeight,
    box: { left: rect.left, top: rect.top, width: rect.width, height: rect.height },
  };
}

/** mapToPicture for a video element as it is shown now. */
export function mapElementPoint(video: HTMLVideoElement, clientX: number, clientY: number): PicturePoint | null {
  return mapToPicture(displayedVideo(video), clientX, clientY);
}
