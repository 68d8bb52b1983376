/*
 * Builds the fixed preset rules. Each constructor passes an id, a display name and a location list
 * to Rule, then creates DNS or process filters through the protected Add methods. It fills them
 * with domains, executable names, ports or address ranges, all written here as literals. Two
 * file-local helpers cut the repetition: one adds a list of names to a process filter, the other
 * parses CIDR text and hands the result over.
 */
#include "tarnvale/preset.h"

#include <arpa/inet.h>

#include <initializer_list>

#include "query/cidr.h"
#include "util/logging.h"

namespace tarnvale {

namespace {

using filter::Action;

// Executable names for the torrent preset, added to one process filter with AddName; the
// constructor loops over the whole array, so an entry is added or removed here alone.
constexpr const char* kTorrentApplications[] = {
    "abc.exe",           "anatomic.p2p.main.0.1.rc1.exe", "arctic.exe",
    "aria2c.exe",        "azureus.exe",                   "biglybt.exe",
    "bit_che.exe",       "bitcomet.exe",                  "bitcometservice.exe",
    "bitlord.exe",       "bitpumnp.exe",                  "bitspirit.exe",
    "bittorrent.exe",    "btdownloadgui.exe",             "burst.exe",
    "deluge.exe",        "fdm.exe",                       "flashget3.exe",
    "frostwire.exe",     "graboid.exe",                   "limewire.exe",
    "miro.exe",          "moopolice.exe",                 "oneswarm.exe",
    "popcorntimedesktop.exe", "qbittorrent.exe",          "rufus.exe",
    "shareaza.exe",      "somud.exe",                     "soulseekqt.exe",
    "swapper.exe",       "t2e.exe",                       "thunder.exe",
    "thunderplatform.exe", "tixati.exe",                  "torrentrover.exe",
    "transmission-qt.exe", "tribler.exe",                 "utorrent.exe",
    "webtorrent.exe",
};

void AddNames(filter::Process& filter, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    filter.AddName(name);
  }
}

// The preset ranges are fixed text; one that does not parse is a defect of the table.
void AddRange(filter::Process& filter, const std::string& text) {
  query::Cidr::CidrError error;
  std::string error_text;
  // error and error_text are outputs of Create; only error decides success, and error_text is just
  // attached to the check's failure message.
  auto range = query::Cidr::Create(text, error, error_text);
  CHECK_EQ(error, query::Cidr::CidrError::NONE) << error_text;
  filter.AddRange(std::move(range));
}

}  // namespace

// One redirect DNS filter over the listed domains, and the single location 1019, which
// NextLocation answers on every call.
WatchBBCiPlayer::WatchBBCiPlayer() : Rule(1, "Watch BBC iPlayer", {1019}) {
  auto dns = AddDnsFilter(Action::REDIRECT);
  dns->AddDomain("bbc.co.uk");
  dns->AddDomain("bbci.co.uk");
  // The host that serves the video streams.
  dns->AddDomain("vod-dash-uk-live.bbcfmt.net");
}

RedirectAllComputer::RedirectAllComputer() : Rule(2, "Redirect: All Computer", {}) {
  auto mail = AddProcessFilter(Action::IGNORE);
  for (uint16_t port : {25, 465, 587}) {
    // Each port goes through htons, so AddPort receives it in network byte order, the same order
    // as a socket address's port field.
    mail->AddPort(htons(port));
  }
  // A second ignore filter, separate from the mail one, that holds only address ranges; both are
  // added before the unrestricted redirect filter at the end.
  auto local = AddProcessFilter(Action::IGNORE);
  for (const char* range :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "239.255.255.250/32", "255.255.255.255/32"}) {
    AddRange(*local, range);
  }
  AddDnsFilter(Action::REDIRECT)->AddDomain("");
  AddProcessFilter(Action::REDIRECT);
}

RedirectGoogleChrome::RedirectGoogleChrome() : Rule(3, "Redirect: Google Chrome", {}) {
  AddNames(*AddProcessFilter(Action::REDIRECT), {"chrome.exe"});
}

RedirectMozillaFirefox::RedirectMozillaFirefox() : Rule(4, "Redirect: Mozilla Firefox", {}) {
  AddNames(*AddProcessFilter(Action::REDIRECT), {"firefox.exe", "palemoon.exe", "waterfox.exe"});
}

RedirectMicrosoftInternetExplorer::RedirectMicrosoftInternetExplorer()
    : Rule(5, "Redirect: Microsoft Internet Explorer", {}) {
  AddNames(*AddProcessFilter(Action::REDIRECT), {"iexplore.exe"});
}

RedirectMicrosoftEdge::RedirectMicrosoftEdge() : Rule(6, "Redirect: Microsoft Edge", {}) {
  AddNames(*AddProcessFilter(Action::REDIRECT), {"microsoftedgecp.exe", "microsoftedge.exe"});
}

RedirectTorrentApplications::RedirectTorrentApplications() : Rule(7, "Redirect: Torrent Applications", {9, 11}) {
  auto torrent = AddProcessFilter(Action::REDIRECT);
  // Loops over the named array rather than calling AddNames, whose initializer_list parameter
  // cannot take a named array.
  for (const char* name : kTorrentApplications) {
    torrent->AddName(name);
  }
}

RedirectSkype::RedirectSkype() : Rule(8, "Redirect: Skype", {}) {
  AddNames(*AddProcessFilter(Action::REDIRECT), {"skype.exe"});
}

}  // namespace tarnvale
