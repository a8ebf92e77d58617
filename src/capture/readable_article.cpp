/*
 * Parses a page into a MyHTML tree, picks one element as the article and writes its subtree out
 * again. `Writer` builds the HTML and the text side by side in a single recursive walk, and
 * `tidy_lines` then cleans the text. The nodes belong to the tree held by `Parser`, so both
 * results are built as strings of their own before it is destroyed. A parser failure and a page
 * without an article both give empty strings.
 */
#include "capture/readable_article.hpp"

#include <myhtml/api.h>

#include <cctype>
#include <memory>
#include <set>
#include <vector>

#include "clipper/text_helpers.hpp"

namespace orvik {
namespace {

// Never part of the article, with everything inside them.
const std::set<std::string, std::less<>> kLeftOut = {"script", "style",  "noscript", "template", "iframe",
                                                     "object", "embed",  "svg",      "canvas",   "form",
                                                     "nav",    "aside",  "header",   "footer",   "button",
                                                     "input",  "select", "textarea", "link",     "meta"};
// Elements that end a line of the article's text.
const std::set<std::string, std::less<>> kBlocks = {
    "p",  "div", "section", "article", "main", "h1", "h2",  "h3",         "h4",     "h5", "h6",   "li",
    "ul", "ol",  "dl",      "dt",      "dd",   "tr", "pre", "blockquote", "figure", "figcaption", "table",
    "br", "hr",  "caption", "address", "details", "summary"};
// Elements without content: `Writer` gives them no closing tag and does not look for children.
const std::set<std::string, std::less<>> kVoid = {"area", "base", "br",  "col",   "embed",  "hr",  "img",
                                                  "input", "link", "meta", "param", "source", "track", "wbr"};

// Owns both handles, so every early return frees whatever was created by then. The tree was set up
// on the `myhtml` instance and therefore goes first.
struct Parser {
  myhtml_t* myhtml = nullptr;
  myhtml_tree_t* tree = nullptr;
  ~Parser() {
    if (tree) myhtml_tree_destroy(tree);
    if (myhtml) myhtml_destroy(myhtml);
  }
};

std::string tag_name(myhtml_tree_t* tree, myhtml_tree_node_t* node) {
  size_t length = 0;
  const char* name = myhtml_tag_name_by_id(tree, myhtml_node_tag_id(node), &length);
  return name ? std::string(name, length) : std::string();
}

// White space at the edges shrinks to one space but is not dropped, because the text is joined
// node by node: `a <b>b</b>` arrives as "a " and "b" and must not become "ab".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    if (space && out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

// Length in bytes of the text below the node, white space included. Left-out elements count as
// zero, so a long script inside a paragraph does not raise its score.
size_t text_length(myhtml_tree_t* tree, myhtml_tree_node_t* node) {
  if (myhtml_node_tag_id(node) == MyHTML_TAG__TEXT) {
    size_t length = 0;
    myhtml_node_text(node, &length);
    return length;
  }
  if (kLeftOut.contains(tag_name(tree, node))) return 0;
  size_t sum = 0;
  for (auto* child = myhtml_node_child(node); child; child = myhtml_node_next(child)) sum += text_length(tree, child);
  return sum;
}

myhtml_tree_node_t* first_of(myhtml_collection_t* collection) {
  return collection && collection->length > 0 ? collection->list[0] : nullptr;
}

// The element whose own p children hold the most text (the first on a tie).
myhtml_tree_node_t* densest_paragraphs(myhtml_tree_t* tree, myhtml_tree_node_t* node, myhtml_tree_node_t*& best,
                                       size_t& best_length) {
  // Only direct `p` children count. If the body has one paragraph of 40 bytes and a `div` with two
  // of 300 and 200, the body scores 40 and the `div` 500, so a mere wrapper does not win.
  size_t own = 0;
  for (auto* child = myhtml_node_child(node); child; child = myhtml_node_next(child)) {
    if (myhtml_node_tag_id(child) == MyHTML_TAG_P) own += text_length(tree, child);
  }
  // A parent is scored before its children, and only a greater length replaces the best. Without
  // any paragraph text `best` stays null.
  if (own > best_length) {
    best = node;
    best_length = own;
  }
  for (auto* child = myhtml_node_child(node); child; child = myhtml_node_next(child)) {
    if (myhtml_node_tag_id(child) != MyHTML_TAG__TEXT) densest_paragraphs(tree, child, best, best_length);
  }
  return best;
}

struct Writer {
  myhtml_tree_t* tree;
  std::string html;
  std::string text;
  bool in_pre = false;

  void write(myhtml_tree_node_t* node) {
    myhtml_tag_id_t id = myhtml_node_tag_id(node);
    if (id == MyHTML_TAG__TEXT) {
      size_t length = 0;
      const char* data = myhtml_node_text(node, &length);
      std::string_view raw(data ? data : "", data ? length : 0);
      html += escape_html_text(raw);
      // The HTML keeps the white space as it was; only the text is collapsed, except inside `pre`,
      // where line feeds matter.
      text += in_pre ? std::string(raw) : collapse_spaces(raw);
      return;
    }
    if (id == MyHTML_TAG__COMMENT) return;
    std::string name = tag_name(tree, node);
    // Returning here skips the whole subtree. Names that begin with `!`, such as a doctype's, are
    // not elements.
    if (name.empty() || name.starts_with('!') || kLeftOut.contains(name)) return;
    html += "<" + name;
    for (auto* attr = myhtml_node_attribute_first(node); attr; attr = myhtml_attribute_next(attr)) {
      size_t key_length = 0, value_length = 0;
      const char* key = myhtml_attribute_key(attr, &key_length);
      const char* value = myhtml_attribute_value(attr, &value_length);
      std::string_view k(key ? key : "", key ? key_length : 0);
      // Event handlers and inline styles mean nothing in a note.
      if (k.empty() || k.starts_with("on") || k == "style") continue;
      // The parser delivers values with their entities decoded, so they are escaped again. An
      // attribute without a value is written with an empty one: `hidden` becomes `hidden=""`.
      html += " " + std::string(k) + "=\"" + escape_html(std::string_view(value ? value : "", value ? value_length : 0)) + "\"";
    }
    html += ">";
    if (kVoid.contains(name)) {
      // The line feed is added here because the return below skips the block check at the end of
      // the method.
      if (name == "br" || name == "hr") text += "\n";
      return;
    }
    bool was_pre = in_pre;
    if (name == "pre") in_pre = true;
    for (auto* child = myhtml_node_child(node); child; child = myhtml_node_next(child)) write(child);
    // Restored rather than cleared, so that the end of a nested `pre` does not end the outer one.
    in_pre = was_pre;
    html += "</" + name + ">";
    // Separators follow the content: a row with cells "a" and "b" gives "a", tab, "b", tab, line
    // feed, and `tidy_lines` later trims the last tab.
    if (kBlocks.contains(name)) text += "\n";
    else if (name == "td" || name == "th") text += "\t";
  }
};

// Lines trimmed, blank lines dropped.
std::string tidy_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    // Line feeds go between lines only, so the result neither starts nor ends with one.
    if (!out.empty()) out += '\n';
    out.append(line);
  }
  return out;
}

}  // namespace

ReadableArticle readable_article(std::string_view page) {
  ReadableArticle out;
  Parser parser;
  parser.myhtml = myhtml_create();
  if (!parser.myhtml || myhtml_init(parser.myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) return out;
  parser.tree = myhtml_tree_create();
  if (!parser.tree || myhtml_tree_init(parser.tree, parser.myhtml) != MyHTML_STATUS_OK) return out;
  if (myhtml_parse(parser.tree, MyENCODING_UTF_8, page.data(), page.size()) != MyHTML_STATUS_OK) return out;
  myhtml_tree_t* tree = parser.tree;

  auto by_name = [&](const char* name) {
    // A null scope searches the whole tree. The collection is only a list of nodes; the node stays
    // valid after it is destroyed, as the tree owns it.
    myhtml_collection_t* found = myhtml_get_nodes_by_name(tree, nullptr, name, std::string_view(name).size(), nullptr);
    myhtml_tree_node_t* node = first_of(found);
    if (found) myhtml_collection_destroy(found);
    return node;
  };
  myhtml_tree_node_t* article = by_name("article");
  if (!article) article = by_name("main");
  if (!article) {
    // The lengths 4 and 4 belong to "role" and "main"; `true` makes the comparison ignore case.
    myhtml_collection_t* found =
        myhtml_get_nodes_by_attribute_value(tree, nullptr, nullptr, true, "role", 4, "main", 4, nullptr);
    article = first_of(found);
    if (found) myhtml_collection_destroy(found);
  }
  if (!article) {
    myhtml_tree_node_t* best = nullptr;
    size_t best_length = 0;
    if (auto* document = myhtml_tree_get_document(tree)) densest_paragraphs(tree, document, best, best_length);
    article = best;
  }
  if (!article) return out;
  Writer writer{tree, {}, {}, false};
  writer.write(article);
  out.html = std::move(writer.html);
  out.text = tidy_lines(writer.text);
  return out;
}

}  // namespace orvik
