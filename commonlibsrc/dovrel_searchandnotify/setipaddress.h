// The address fields of a set-IP request (address, mask, gateway, DNS): each one that goes to the
// device must be a dotted IPv4 address before anything is sent, so that a text that no device
// can take (or that would add settings to a request) is refused with a clear error instead of
// being sent and reported as done.
#pragma once

#include <initializer_list>
#include <string>

// Exactly four decimal fields of 0 to 255 joined by dots: no blanks, signs, leading zeros (a
// field "010" could be read as octal) or other characters.
bool IsDottedIPv4(const std::string& text);

struct SetIPAddressField {
    const char* name;          // the request attribute, the only thing a refusal logs
    const std::string* text;   // its value
    bool required;             // an empty text is refused too (a fixed address needs it)
};

// True when every field passes: empty and not required, or IsDottedIPv4. Otherwise errno is
// EINVAL and one normal-output line names the first bad field (never its value); false.
bool CheckSetIPAddressFields(std::initializer_list<SetIPAddressField> fields,
                             const char* sourceFile);
