// The value of one hexadecimal digit, either case, as URLs and digests
// write them.
#pragma once

// 0 to 15, or -1 for a character that is no hexadecimal digit.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
