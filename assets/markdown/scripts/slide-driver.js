function (input) {
  var req = JSON.parse(input);
  var marpit = new Marpit({ html: true, inlineSVG: true });
  if (req.themeCss) marpit.themeSet.add(req.themeCss);
  var source = typeof req.markdown === 'string' ? req.markdown : '';
  var fm = MarkdownConvert.matter(source);
  var content = MarkdownConvert.preprocessGfmTables(fm.content);
  var directives = Object.assign({}, fm.data || {}, req.directives || {});
  delete directives.title; delete directives.author; delete directives.date; delete directives.marp;
  var lines = [];
  Object.keys(directives).forEach(function (k) {
    var v = directives[k];
    if (v === null || v === undefined || typeof v === 'object') return;
    lines.push(k + ': ' + v);
  });
  if (lines.length) content = '---\n' + lines.join('\n') + '\n---\n\n' + content;
  var out = marpit.render(content);
  var needs = MarkdownConvert.detectNeeds(source);
  return JSON.stringify({ html: out.html, css: out.css, needsKatex: !!needs.katex, needsMermaid: !!needs.mermaid });
}
