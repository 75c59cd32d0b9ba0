// The length of an element's text, measured without building it.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <optional>

// The length in bytes of what xmlNodeGetContent gives for element, with
// the entity references in it expanded; nothing when that is over bound.
// Entity expansion can make a text many times longer than the document:
// the count stops as soon as it passes bound, before the text is built.
std::optional<std::size_t> text_length(const xmlNode *element, std::size_t bound);
