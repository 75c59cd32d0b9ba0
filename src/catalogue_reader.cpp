#include "catalogue_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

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
    : input_{std::make_unique<input>()}
{
    input_->fd = fd;
    if (fd >= 0)
        open(document_url);
    failed_ = !reader_;
}

catalogue_reader::catalogue_reader(const char *buffer, int size, const char *document_url)
    : input_{std::make_unique<input>()}
{
    input_->buffer = buffer;
    input_->size = size > 0 ? static_cast<std::size_t>(size) : 0;
    open(document_url);
    failed_ = !reader_;
}

void catalogue_reader::open(const char *document_url)
{
    reader_.reset(xmlReaderForIO(read_input, nullptr, input_.get(), document_url, nullptr,
                                 catalogue_parse_options));
}

// The whole-document parse takes a NUL character for the end of its input:
// after the root element it ignores the rest, where the streaming reader
// would find the document broken, and before the end of the root element
// both fail. So the input ends at the first NUL byte, which in every
// encoding but UTF-16 and UCS-4 is that character. Documents in those two
// begin with a byte order mark or a NUL byte, and are read whole.
int catalogue_reader::read_input(void *context, char *buffer, int length)
{
    input &in = *static_cast<input *>(context);
    if (in.ended || length <= 0)
        return 0;
    ssize_t got;
    if (in.buffer) {
        got = static_cast<ssize_t>(std::min(in.size - in.offset, static_cast<std::size_t>(length)));
        std::memcpy(buffer, in.buffer + in.offset, static_cast<std::size_t>(got));
        in.offset += static_cast<std::size_t>(got);
    } else {
        do
            got = ::read(in.fd, buffer, static_cast<std::size_t>(length));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return -1;
    }
    if (!in.started && got > 0) {
        in.started = true;
        const auto *first = reinterpret_cast<const unsigned char *>(buffer);
        in.wide = first[0] == 0 || (got > 1 && (first[1] == 0 || (first[0] == 0xFE && first[1] == 0xFF) ||
                                                (first[0] == 0xFF && first[1] == 0xFE)));
    }
    if (!in.wide) {
        if (const void *nul = std::memchr(buffer, 0, static_cast<std::size_t>(got))) {
            in.ended = true;
            got = static_cast<const char *>(nul) - buffer;
        }
    }
    return static_cast<int>(got);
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
    int status = xmlTextReaderNext(reader_.get());
    failed_ = status < 0;
    return status;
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

const xmlNode *catalogue_reader::expand()
{
    if (failed_)
        return nullptr;
    const xmlNode *subtree = xmlTextReaderExpand(reader_.get());
    failed_ = !subtree;
    return subtree;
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
    return status == 0;
}
