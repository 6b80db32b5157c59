// Device activation: the wire texts of the activation request (an HTTP/1.1 POST that carries a
// device's first administrator password in a small XML configuration document), and the pure
// builders and readers of that exchange.
#pragma once

#include <cstdint>
#include <string>

// Request line parts, header values and the configuration document.
constexpr const char ACTIVE_REQUEST_PATH[] = "/ActiveDeviceConfig";
constexpr const char ACTIVE_USER_AGENT[] = "Pellmar";
constexpr const char ACTIVE_BODY_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
constexpr const char ACTIVE_CONFIG_VERSION[] = "1.0";
// The devices' configuration namespace.
constexpr const char ACTIVE_CONFIG_NAMESPACE[] = "http://www.pellmar.com/ver10";
constexpr const char ACTIVE_PASSWORD_TYPE[] = "string";
constexpr const char ACTIVE_PASSWORD_MAXLEN[] = "63";

// One request: the reply buffer, the wait for the reply (library time) and the end marker
// (none: read until the peer closes, the buffer is full or the wait is over).
constexpr int ACTIVE_REPLY_CAPACITY = 256;
constexpr uint32_t ACTIVE_TIMEOUT_MS = 5000;
constexpr const char ACTIVE_END_MARKER[] = "";

// The configuration document for one device: root `config` (version, xmlns), `userPassword`
// with `password` (type "string", maxLen "63") and, when withOnvifPassword, `onvifPassword`,
// both holding the password as CDATA ("]]>" split across two sections, so no password can
// close the section or add markup).
std::string BuildActivationBody(const std::string& password, bool withOnvifPassword);

// The whole activation request for host (numeric IPv4 text) and body, byte for byte.
std::string BuildActivationRequest(const std::string& host, const std::string& body);

// The port of a port text: its leading decimal number (after optional blanks and sign) taken
// modulo 65536, as a C atoi result cast to 16 bits ("80x" is 80, "70000" is 4464); 0 when the
// text starts with no number.
uint16_t ActivationPort(const char* portText);

// The status code of an HTTP reply ("HTTP/d.d ddd ..."); 0 when the reply is no HTTP status line.
int ActivationReplyStatus(const char* reply, int length);

// True for a numeric IPv4 text (inet_pton); activation never sends to anything else.
bool IsActivationHost(const char* host);
