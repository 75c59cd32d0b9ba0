// Reads the catalogue as a stream: the walk moves from element to element
// and reads texts node by node, and what it has passed is released, so
// memory stays the same whatever the catalogue's size or shape.
#pragma once

#include "catalogue/input.h"
#include "support/c_owners.h"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <libxml/parser.h>

#include <cstddef>
#include <functional>
#include <memory>

// The options of every catalogue parse, streaming or whole-document. Without
// XML_PARSE_NOENT or XML_PARSE_DTDLOAD no external entity or DTD is loaded,
// and XML_PARSE_NONET keeps the parser off the network.
inline constexpr int catalogue_parse_options =
    XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

// Keeps libxml2 quiet for the whole process: parse options do not stop it
// from writing some messages, on encoding errors among them, to standard
// error, which the program keeps empty.
void silence_xml_messages();

class catalogue_reader {
public:
    // Reads the document on fd (which stays the caller's; a negative one
    // reads as no document) with the same options as the whole-document
    // parse: no messages, no network, no external entity or DTD loaded, and
    // entities left as references.
    catalogue_reader(int fd, const char *document_url);
    // Over memory: parse text held in buffer, which must outlive the reader,
    // handed to the parser in pieces of piece_size bytes.
    catalogue_reader(const char *buffer, int size, const char *document_url,
                     std::size_t piece_size = catalogue_input::default_piece_size);
    // Over a document parsed whole, which must outlive the reader: the same
    // steps along the tree that the whole-document parse built, so that the
    // two parses can be told apart by what the walk finds.
    explicit catalogue_reader(xmlDoc &document);

    // Moves to the root element; false when the document has none.
    bool to_root();
    // Moves to the current element's first child element; false when it has
    // none.
    bool to_first_child();
    // Moves past the current element's subtree to its next sibling element;
    // false at the end of the parent.
    bool to_next_sibling();
    // The element the reader stands on: only its name and attributes, never
    // what it contains.
    const xmlNode *node() const;
    // Reads through the current element to its end without building it,
    // handing each text, CDATA section and entity reference below it to
    // visit in document order: what xmlNodeGetContent would join. The
    // reader then stands on the element's end. False when visit returned
    // false, which stops the reading there, or when the document breaks off.
    bool read_content(const std::function<bool(const xmlNode *)> &visit);

    // Reads the rest of the document without building it; true when the
    // document was well-formed from its start to its end, as the
    // whole-document parse finds it.
    bool read_to_end();

private:
    static int read_input(void *context, char *buffer, int length);
    void open(const char *document_url);

    int read();
    int next();
    int skip_subtree();
    int type() const;
    int depth() const;

    // Declared first, so that the reader that reads it goes before it; none
    // over a parsed document.
    std::unique_ptr<catalogue_input> input_;
    xml_reader reader_;
    bool failed_ = false;
};
