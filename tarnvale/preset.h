/*
 * Declares the preset rules, each a Rule subclass whose only member is a constructor with no
 * arguments that fixes its id, name, locations and filters; the classes keep no state of their
 * own.
 */
#ifndef TARNVALE_PRESET_H_
#define TARNVALE_PRESET_H_

#include "tarnvale/rule.h"

namespace tarnvale {

class WatchBBCiPlayer : public Rule {
 public:
  WatchBBCiPlayer();
};

// Everything except mail ports and private, multicast-discovery and broadcast
// addresses, DNS queries included.
class RedirectAllComputer : public Rule {
 public:
  RedirectAllComputer();
};

class RedirectGoogleChrome : public Rule {
 public:
  RedirectGoogleChrome();
};

class RedirectMozillaFirefox : public Rule {
 public:
  RedirectMozillaFirefox();
};

class RedirectMicrosoftInternetExplorer : public Rule {
 public:
  RedirectMicrosoftInternetExplorer();
};

class RedirectMicrosoftEdge : public Rule {
 public:
  RedirectMicrosoftEdge();
};

// Answers locations 11 and 9 in turn.
class RedirectTorrentApplications : public Rule {
 public:
  RedirectTorrentApplications();
};

class RedirectSkype : public Rule {
 public:
  RedirectSkype();
};

}  // namespace tarnvale

#endif  // TARNVALE_PRESET_H_
