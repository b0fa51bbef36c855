if (typeof MarkdownConvert === 'object' && MarkdownConvert && MarkdownConvert.default) MarkdownConvert = MarkdownConvert.default;
if (typeof Marpit === 'object' && Marpit) Marpit = Marpit.default || Marpit.Marpit || Marpit;
