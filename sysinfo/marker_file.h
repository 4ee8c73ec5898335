// Marker files: empty files under /tmp whose existence caches an answer for
// every process on the appliance.
#pragma once

// True when something exists at szPath (symbolic links followed).
bool SysinfoMarkerExists(const char *szPath);

// Creates the empty marker szPath. /tmp is writable by everybody and this
// runs as root, so a name planted there in advance (a symbolic link above
// all) is never followed or reused: only a regular file made by this call, or
// one already there, counts. True when a regular file is there afterwards.
bool SysinfoMarkerCreate(const char *szPath);
