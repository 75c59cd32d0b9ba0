/*
 * Running out of memory for a record or a text ends here, as null or an absent field.
 */
#include "firm_info.h"

#include <new>

std::unique_ptr<firm_info> new_firm_info()
{
    try {
        return std::make_unique<firm_info>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void set_field(std::optional<std::string> &field, const char *text)
{
    // The old text goes first, so text must not point into this same field.
    field.reset();
    if (!text)
        return;
    try {
        field.emplace(text);
    } catch (const std::bad_alloc &) {
        // Without memory for the copy the field stays absent.
    }
}

int free_firm_info(std::unique_ptr<firm_info> info)
{
    info.reset();
    return 0;
}

const char *text_or_empty(const std::optional<std::string> &field)
{
    return field ? field->c_str() : "";
}
