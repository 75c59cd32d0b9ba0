"""Builders of firmware catalogues as the program reads them: a docRoot of
product categories, each with its download servers and its model entries,
each entry with one firmware. Texts are escaped; a field whose text is None
is left out."""

from xml.sax.saxutils import escape


def element(name, text):
    return f"<{name}>{escape(text)}</{name}>"


def firmware(fields):
    """fields: (name, text) pairs, in document order."""
    return "<firmware>" + "".join(element(n, t) for n, t in fields if t is not None) + "</firmware>"


def model(product_name, model_name, status, fields):
    return ("<model>" + element("productName", product_name) + element("modelName", model_name)
            + element("status", status) + firmware(fields) + "</model>")


def category(name, servers, models):
    return (f"<{name}><downloadServer>" + "".join(element("server", s) for s in servers)
            + "</downloadServer>" + "".join(models) + f"</{name}>")


def document(*categories, prolog=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n' + prolog + "<docRoot>"
            + "".join(categories) + "</docRoot>\n")
