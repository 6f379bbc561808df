// The host's approval prompt for an incoming view request. It is always
// mounted at the top of the App and comes with the host session work: it
// will listen for "incoming-screen-request", ask get_pending_screen_request
// once, and hand an approved capture to RemoteAccessPanel through the window
// event "corvane-host-share-started". Until then no request can be approved
// on this computer, so there is nothing to show.

export function ScreenRequestDialog() {
  return null;
}
