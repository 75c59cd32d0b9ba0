#include "firm_info.h"

std::unique_ptr<firm_info> new_firm_info()
{
    return std::make_unique<firm_info>();
}

void set_field(std::optional<std::string> &field, const char *text)
{
    field.reset();
    if (!text)
        return;
    field.emplace(text);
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
