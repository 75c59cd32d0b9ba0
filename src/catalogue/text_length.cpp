#include "catalogue/text_length.h"

#include <libxml/entities.h>

namespace {

// Follows xmlNodeGetContent: the texts and CDATA sections below a node,
// entity references through the declared entity's content. An entity's
// own top-level comments and processing instructions count there too.
class text_counter {
public:
    explicit text_counter(std::size_t bound) : bound_(bound) {}

    bool add_node(const xmlNode *node)
    {
        switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return add(node->content);
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            return add_subtree(node);
        case XML_ENTITY_REF_NODE:
            return add_entity(node);
        default:
            return true;
        }
    }

    std::size_t total() const { return total_; }

private:
    bool add(const xmlChar *text)
    {
        const auto length = static_cast<std::size_t>(xmlStrlen(text));
        if (length > bound_ - total_)
            return false;
        total_ += length;
        return true;
    }

    // The entity's parsed content; its nesting depth is bounded by the
    // parser, which also refuses entities that refer to themselves.
    bool add_entity(const xmlNode *reference)
    {
        const xmlEntity *entity = xmlGetDocEntity(reference->doc, reference->name);
        if (!entity)
            return true;
        for (const xmlNode *child = entity->children; child; child = child->next)
            if (!add_node(child))
                return false;
        return true;
    }

    // Iterative, in document order, so that deep nesting costs no stack.
    bool add_subtree(const xmlNode *top)
    {
        const xmlNode *node = top;
        while (node) {
            if (node != top) {
                bool within = true;
                if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
                    within = add(node->content);
                else if (node->type == XML_ENTITY_REF_NODE)
                    within = add_entity(node);
                if (!within)
                    return false;
            }
            // A reference's children lead to the entity declaration, which
            // add_entity has read already.
            if (node->children && node->children->type != XML_ENTITY_DECL) {
                node = node->children;
                continue;
            }
            while (node != top && !node->next)
                node = node->parent;
            node = node == top ? nullptr : node->next;
        }
        return true;
    }

    std::size_t bound_;
    std::size_t total_ = 0;
};

} // namespace

std::optional<std::size_t> text_length(const xmlNode *element, std::size_t bound)
{
    text_counter counter{bound};
    if (!counter.add_node(element))
        return std::nullopt;
    return counter.total();
}
