#pragma once
// Every derivation label of the protocol, in one place.
//
// A label is hashed, MACed, signed or used as HKDF info exactly as written;
// the fields that follow it are appended without separators or lengths,
// integers little-endian. A "v2" or "v3" label does not replace its "v1"
// namesake: both stay in use for the formats that need them.

#include <string_view>

namespace qv::crypto::label {

// Relay address chains and the onion checksum.
inline constexpr std::string_view kAddrRoot = "vellmoran/v1/addr-root";
inline constexpr std::string_view kAddrChainInit = "vellmoran/v1/addr-chain/init";
inline constexpr std::string_view kAddrChainNext = "vellmoran/v1/addr-chain/next";
inline constexpr std::string_view kAddrLeaf = "vellmoran/v1/addr-leaf";
inline constexpr std::string_view kEffSlot = "vellmoran/v1/eff-slot";
inline constexpr std::string_view kOnionChecksum = ".onion checksum";

// Onion rotation.
inline constexpr std::string_view kOnionRotRoot = "vellmoran/v1/onion-rot-root";
inline constexpr std::string_view kOnionRotNext = "vellmoran/v1/onion-rot-next";
inline constexpr std::string_view kOnionRotSeed = "vellmoran/v1/onion-rot-seed";
inline constexpr std::string_view kGrpWrapContext = "grp-wrap";

// Write authorisation.
inline constexpr std::string_view kWauthGen = "vellmoran/v1/wauth-gen";
inline constexpr std::string_view kWauthPrefix = "vellmoran/v1/wauth-prefix";
inline constexpr std::string_view kWauthNonce = "vellmoran/v1/wauth-nonce";
inline constexpr std::string_view kWauthMsg = "vellmoran/v1/wauth-msg";

// Proof of work: the pre-image label and the domains it is computed for.
inline constexpr std::string_view kPowPre = "vellmoran/v1/pow/pre";
inline constexpr std::string_view kPowKv = "vellmoran/v1/pow/kv";
inline constexpr std::string_view kPowGrp = "vellmoran/v1/pow/grp";

// Sealed relay blobs.
inline constexpr std::string_view kReplicaKey = "vellmoran/v1/replica-key";
inline constexpr std::string_view kReplicaNonce = "vellmoran/v1/replica-nonce";

// Vault, keystore mask and the wipe marker.
inline constexpr std::string_view kVaultRegion = "vellmoran/v1/vault-region";
inline constexpr std::string_view kKeystoreMask = "vellmoran/v1/keystore-mask";
inline constexpr std::string_view kKeystoreMagic = "qvMASKv1";
inline constexpr std::string_view kWipeSentinel = "vellmoran/v1/WIPE-SENTINEL";

// Invites, answers and acceptance.
inline constexpr std::string_view kInvBundleLeaf = "vellmoran/v1/inv-bundle-leaf";
inline constexpr std::string_view kInvRespLeaf = "vellmoran/v1/inv-resp-leaf";
inline constexpr std::string_view kInvWauthSeed = "vellmoran/v1/inv-wauth-seed";
inline constexpr std::string_view kInvWauthBlind = "vellmoran/v1/inv-wauth-blind";
inline constexpr std::string_view kInvBundle = "vellmoran/v1/inv-bundle";
inline constexpr std::string_view kFriendInviter = "qv/friend/inviter/v1";
inline constexpr std::string_view kInvRespBodyKey = "vellmoran/v1/inv-resp-body-key";
inline constexpr std::string_view kInvRespBodyNonce = "vellmoran/v1/inv-resp-body-nonce";
inline constexpr std::string_view kInvDropSecret = "vellmoran/v1/inv-drop-secret";
inline constexpr std::string_view kInvAccPop = "vellmoran/v1/inv-acc-pop";
inline constexpr std::string_view kInvConfirmOk = "vellmoran/v1/inv-confirm-ok";

// X3DH, double ratchet, safety number.
inline constexpr std::string_view kX3dh = "vellmoran/v1/x3dh";
inline constexpr std::string_view kDrRoot = "vellmoran/v1/dr-root";
inline constexpr std::string_view kDrMsg = "vellmoran/v1/dr-msg";
inline constexpr std::string_view kSafety = "vellmoran/v1/safety";

// Group roster, control box and messages.
inline constexpr std::string_view kGrpRoster = "vellmoran/v1/grp-roster";
inline constexpr std::string_view kGrpRosterNonce = "vellmoran/v1/grp-roster-nonce";
inline constexpr std::string_view kGrpCtrlWraps = "vellmoran/v1/grp-ctrl-wraps";
inline constexpr std::string_view kGrpCtrlSeal = "vellmoran/v1/grp-ctrl-seal";
inline constexpr std::string_view kGrpCtrl = "vellmoran/v1/grp-ctrl";
inline constexpr std::string_view kGrpCtrlBlind = "vellmoran/v1/grp-ctrl-blind";
inline constexpr std::string_view kGrpWrap = "vellmoran/v1/grp-wrap";
inline constexpr std::string_view kGrpEvict = "vellmoran/v1/grp-evict";
inline constexpr std::string_view kGrpWrapNonce = "vellmoran/v1/grp-wrap-nonce";
inline constexpr std::string_view kGrpEvictMarker = "qv-evict";
// Markers inside the roster digest input, before the group name and before
// the member names.
inline constexpr std::string_view kGrpRosterNameMarker = "name";
inline constexpr std::string_view kGrpRosterMemberNamesMarker = "mnames";
inline constexpr std::string_view kGrpSnd = "vellmoran/v1/grp-snd";
inline constexpr std::string_view kGrpMsgSeal = "vellmoran/v1/grp-msg-seal";
inline constexpr std::string_view kGrpAuthSalt = "vellmoran/v1/grp-auth-salt";
inline constexpr std::string_view kGrpAuth = "vellmoran/v1/grp-auth";
inline constexpr std::string_view kGrpTag = "vellmoran/v1/grp-tag";

// Group key derivations.
inline constexpr std::string_view kGrpWauthV1 = "vellmoran/v1/grp-wauth";
inline constexpr std::string_view kGrpWauthV2 = "vellmoran/v2/grp-wauth";
inline constexpr std::string_view kGrpCtrlSecretV2 = "vellmoran/v2/grp-ctrl-secret";
inline constexpr std::string_view kGrpCtrlSecretV3 = "vellmoran/v3/grp-ctrl-secret";
inline constexpr std::string_view kGrpCtrlMacV1 = "vellmoran/v1/grp-ctrl-mac";
inline constexpr std::string_view kGrpCtrlMacV2 = "vellmoran/v2/grp-ctrl-mac";
inline constexpr std::string_view kGrpCtrlIdV2 = "vellmoran/v2/grp-ctrl-id";
inline constexpr std::string_view kGrpId = "vellmoran/v1/grp-id";
inline constexpr std::string_view kGrpIk = "vellmoran/v1/grp-ik";
inline constexpr std::string_view kGrpNs = "vellmoran/v1/grp-ns";
inline constexpr std::string_view kGrpNsMed = "vellmoran/v1/grp-ns-med";
inline constexpr std::string_view kGrpNsCover = "vellmoran/v1/grp-ns-cover";
inline constexpr std::string_view kGrpCoverSince = "vellmoran/v1/grp-cover-since";

// Cover traffic and group friend keys.
inline constexpr std::string_view kCoverKey = "qv/cover/key/v1";
inline constexpr std::string_view kCoverBatch = "qv/cover/batch/v1";
inline constexpr std::string_view kCoverPlanOrder = "qv/cover/plan/order/v1";
inline constexpr std::string_view kCoverPlanParty = "qv/cover/plan/party/v1";
inline constexpr std::string_view kFriendKey = "qv/friend/key/v1";
inline constexpr std::string_view kFriendSeed = "qv/friend/seed/v1";

}  // namespace qv::crypto::label
