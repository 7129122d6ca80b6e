// Status codes shared by the whole service: the endpoints, the link, the
// managers and the uploader answer with these numbers, so each has one
// definition here.
#pragma once

inline constexpr int kRpcOk = 0;               // done
inline constexpr int kRpcMethodExists = 4;     // a handler for the method is already registered
inline constexpr int kRpcInvalidArgument = 6;  // e.g. a notification carrying "id", a negative id
inline constexpr int kRpcSendFailed = 10;  // nothing was sent (no link, no connection, no client)
inline constexpr int kStateNotAccepted = 13;  // a notification state outside the accepted set

// The link's subscription request: made (or deferred), or refused.
inline constexpr int kSubscribeOk = 0;
inline constexpr int kSubscribeRefused = -1;  // duplicate topic or a subscribe the client refused
