#include "catalogue/reader.h"

namespace {

void ignore_xml_error(void *, const char *, ...) {}
void ignore_structured_xml_error(void *, xmlErrorPtr) {}

} // namespace

void silence_xml_messages()
{
    xmlSetGenericErrorFunc(nullptr, ignore_xml_error);
    xmlSetStructuredErrorFunc(nullptr, ignore_structured_xml_error);
}

catalogue_reader::catalogue_reader(int fd, const char *document_url)
    : input_{std::make_unique<catalogue_input>(fd)}
{
    if (fd >= 0)
        open(document_url);
    failed_ = !reader_;
}

catalogue_reader::catalogue_reader(const char *buffer, int size, const char *document_url,
                                   std::size_t piece_size)
    : input_{std::make_unique<catalogue_input>(buffer, size > 0 ? static_cast<std::size_t>(size) : 0,
                                               piece_size)}
{
    open(document_url);
    failed_ = !reader_;
}

catalogue_reader::catalogue_reader(xmlDoc &document)
    : reader_{xmlReaderWalker(&document)}
{
    failed_ = !reader_;
}

void catalogue_reader::open(const char *document_url)
{
    reader_.reset(xmlReaderForIO(read_input, nullptr, input_.get(), document_url, nullptr,
                                 catalogue_parse_options));
}

int catalogue_reader::read_input(void *context, char *buffer, int length)
{
    return static_cast<catalogue_input *>(context)->read(buffer, length);
}

// The reader reports a broken document once, by -1; every later step must
// fail as well, so the verdict is remembered here.
int catalogue_reader::read()
{
    if (failed_)
        return -1;
    int status = xmlTextReaderRead(reader_.get());
    failed_ = status < 0;
    return status;
}

int catalogue_reader::next()
{
    if (failed_)
        return -1;
    if (!input_)
        return skip_subtree();
    int status = xmlTextReaderNext(reader_.get());
    failed_ = status < 0;
    return status;
}

// Over a tree, xmlTextReaderNext steps from a last child straight to the
// next sibling of its parent, passing over the parent's end, where the
// streaming reader stops at that end. So the subtree is read through.
int catalogue_reader::skip_subtree()
{
    if (type() == XML_READER_TYPE_ELEMENT && xmlTextReaderIsEmptyElement(reader_.get()) == 0) {
        const int level = depth();
        int status = read();
        while (status == 1 && !(type() == XML_READER_TYPE_END_ELEMENT && depth() == level))
            status = read();
        if (status != 1)
            return status;
    }
    return read();
}

int catalogue_reader::type() const
{
    return xmlTextReaderNodeType(reader_.get());
}

int catalogue_reader::depth() const
{
    return xmlTextReaderDepth(reader_.get());
}

bool catalogue_reader::to_root()
{
    for (int status = read(); status == 1; status = read())
        if (type() == XML_READER_TYPE_ELEMENT)
            return true;
    return false;
}

bool catalogue_reader::to_first_child()
{
    if (failed_ || xmlTextReaderIsEmptyElement(reader_.get()) != 0)
        return false;
    const int parent = depth();
    // Entity references stay leaves here, so nothing below a child element
    // is met before the child itself.
    for (int status = read(); status == 1; status = read()) {
        if (type() == XML_READER_TYPE_ELEMENT && depth() == parent + 1)
            return true;
        if (type() == XML_READER_TYPE_END_ELEMENT && depth() == parent)
            return false;
    }
    return false;
}

bool catalogue_reader::to_next_sibling()
{
    const int level = depth();
    for (int status = next(); status == 1; status = read()) {
        if (type() == XML_READER_TYPE_ELEMENT && depth() == level)
            return true;
        if (type() == XML_READER_TYPE_END_ELEMENT && depth() < level)
            return false;
    }
    return false;
}

const xmlNode *catalogue_reader::node() const
{
    return failed_ ? nullptr : xmlTextReaderCurrentNode(reader_.get());
}

bool catalogue_reader::read_content(const std::function<bool(const xmlNode *)> &visit)
{
    if (failed_)
        return false;
    if (xmlTextReaderIsEmptyElement(reader_.get()) != 0)
        return true;
    const int element = depth();
    // Entity references stay leaves: their text is the declaration's.
    for (int status = read(); status == 1; status = read()) {
        if (type() == XML_READER_TYPE_END_ELEMENT && depth() == element)
            return true;
        const xmlNode *node = xmlTextReaderCurrentNode(reader_.get());
        if (!node)
            continue;
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
             node->type == XML_ENTITY_REF_NODE) &&
            !visit(node))
            return false;
    }
    return false;
}

bool catalogue_reader::read_to_end()
{
    int status = next();
    while (status == 1)
        status = next();
    // The encoding the document declares is known once it has been read.
    const auto *declared = reinterpret_cast<const char *>(xmlTextReaderConstEncoding(reader_.get()));
    return status == 0 && !(input_ && input_->refused_as_utf8(declared));
}
