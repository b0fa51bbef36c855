function (input) {
  var req = JSON.parse(input);
  var source = typeof req.markdown === 'string' ? req.markdown : '';
  var fm = MarkdownConvert.matter(source);
  var options = req.options || {};
  var body = MarkdownConvert.parseMarkdown(fm.content, options);
  body = MarkdownConvert.wrapFigureBlocks(MarkdownConvert.injectFigureCaptionClasses(body));
  if (options.resumeGridLayout === true)
    body = MarkdownConvert.wrapResumeSections(MarkdownConvert.wrapResumeEntries(body));
  var toc = [];
  if (options.toc !== false) {
    body = MarkdownConvert.injectHeadingIds(body);
    toc = MarkdownConvert.extractHeadings(body);
  }
  var needs = MarkdownConvert.detectNeeds(source);
  return JSON.stringify({ meta: fm.data || {}, bodyHtml: body, toc: toc, needsKatex: !!needs.katex, needsMermaid: !!needs.mermaid });
}
