#include "catalogue_reader.h"

namespace {

// Without XML_PARSE_NOENT or XML_PARSE_DTDLOAD no external entity or DTD is
// loaded, and XML_PARSE_NONET keeps the parser off the network.
constexpr int parse_options = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

} // namespace

catalogue_reader::catalogue_reader(int fd, const char *document_url)
    : reader_{fd < 0 ? nullptr : xmlReaderForFd(fd, document_url, nullptr, parse_options)},
      failed_{!reader_}
{
}

catalogue_reader::catalogue_reader(const char *buffer, int size, const char *document_url)
    : reader_{xmlReaderForMemory(buffer, size, document_url, nullptr, parse_options)},
      failed_{!reader_}
{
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

bool catalogue_reader::read_to_end()
{
    int status = next();
    while (status == 1)
        status = next();
    return status == 0;
}
