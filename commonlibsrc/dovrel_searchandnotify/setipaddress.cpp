#include "setipaddress.h"

#include <cerrno>
#include <cstdio>

#include "corvelt.h"

bool IsDottedIPv4(const std::string& text)
{
    int fields = 0;
    size_t i = 0;
    while (fields < 4) {
        const size_t first = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const size_t digits = i - first;
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == '0')) return false;
        ++fields;
        if (fields < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

bool CheckSetIPAddressFields(std::initializer_list<SetIPAddressField> fields,
                             const char* sourceFile)
{
    for (const SetIPAddressField& f : fields) {
        const bool empty = f.text == nullptr || f.text->empty();
        if (empty ? !f.required : IsDottedIPv4(*f.text)) continue;
        char line[160] = {0};
        std::snprintf(line, sizeof line, "set IP: %s is not a dotted IPv4 address, nothing sent",
                      f.name != nullptr ? f.name : "");
        CORVELT_NormalOutput(line, sourceFile, __LINE__);
        errno = EINVAL;
        return false;
    }
    return true;
}
