// The "/" commands and task templates. A template's prompt is what gets
// inserted; its {{…}} spans are placeholders the user fills in.

export type SlashCategory = 'command' | 'general' | 'markdown' | 'word' | 'ppt' | 'excel' | 'pdf' | 'web';

export interface SlashItem {
  id: string;
  category: SlashCategory;
  label: string;
  description: string;
  keywords: string[];
  prompt?: string;
  acceptsTail?: boolean;
}

export const SLASH_CATEGORIES: { id: SlashCategory; label: string }[] = [
  { id: 'command', label: '命令' },
  { id: 'general', label: '通用' },
  { id: 'markdown', label: 'Markdown' },
  { id: 'word', label: 'Word' },
  { id: 'ppt', label: 'PPT' },
  { id: 'excel', label: 'Excel' },
  { id: 'pdf', label: 'PDF' },
  { id: 'web', label: 'Web' },
];

export function categoryLabel(c: SlashCategory): string {
  return SLASH_CATEGORIES.find((x) => x.id === c)?.label ?? c;
}

const t = (id: string, category: SlashCategory, label: string, description: string, keywords: string[], prompt: string): SlashItem => ({
  id,
  category,
  label,
  description,
  keywords,
  prompt,
});

export const SLASH_ITEMS: readonly SlashItem[] = [
  {
    id: 'init',
    category: 'command',
    label: '初始化 AGENTS.md',
    description: '澄清并生成/更新 AGENTS.md',
    keywords: ['init', 'agents', '配置', 'profile', '偏好', 'agents.md'],
    acceptsTail: true,
  },
  {
    id: 'compact',
    category: 'command',
    label: '压缩上下文',
    description: '手动摘要较早对话以释放上下文空间',
    keywords: ['compact', '压缩', '上下文', '摘要', 'token'],
  },
  t('read', 'general', '阅读分析', '阅读项目内 Word/PPT/Excel/PDF 等文件', ['阅读', '分析', '概括', 'pdf', 'docx', 'xlsx'], '请阅读 {{文件名}}，概括内容结构；若是表格则总结关键数据，并给改进建议。'),
  t('clarify', 'general', '先澄清需求', '尚未确定文档类型或内容时先澄清', ['澄清', '需求', '格式'], '我想做一份文档但还没想清楚，请先帮我澄清需求和格式。'),
  t('search', 'general', '搜索项目', '在项目目录中搜索关键词', ['搜索', '查找', '项目'], '请在项目里搜索「{{关键词}}」，告诉我出现在哪些文件。'),
  t('convert', 'general', '旧格式转换', '将 .doc/.xls/.ppt 转为新格式', ['转换', 'doc', 'xls', 'ppt', '旧格式'], '请把 {{旧格式文件}} 转成新 Office 格式，并说明是否有格式损失。'),
  t('web-search', 'general', '联网查资料', '搜索网络信息并整理要点（需 Tavily Key）', ['联网', '搜索', '资料'], '请联网搜索「{{关键词}}」的最新信息，整理成文档要点。'),
  t('download-images', 'general', '下载图片', '搜索并下载主题相关图片到项目', ['图片', '下载', 'image', 'images'], '请找并下载与「{{主题}}」相关的图片到 images/，告诉我本地路径。'),
  t('markdown:slide', 'markdown', 'Markdown 幻灯片', '用 .md 做演示，转 slide 网页', ['markdown', 'slide', '幻灯片', '演示', 'marp'], '帮我用 Markdown 做幻灯片，主题{{主题}}。先选 slide 模板，写 .md 再转 HTML。'),
  t('markdown:report', 'markdown', 'Markdown 报告', '技术报告/总结，模板化网页', ['markdown', 'report', '报告', '总结'], '帮我用 Markdown 写报告，主题{{主题}}。先选 report 模板，写 .md 再转 HTML。'),
  t('markdown:resume', 'markdown', 'Markdown 简历', '填 frontmatter 生成简历页', ['markdown', 'resume', '简历', 'cv'], '帮我用 Markdown 做一份{{岗位}}简历。先选 resume 模板，填 frontmatter 再转 HTML。'),
  t('markdown:convert', 'markdown', '转 HTML', '已有 .md 按 profile 转换', ['markdown', '转换', 'html', 'convert'], '请把 {{文件名.md}} 转成 HTML，profile 用{{slide/report/resume}}。'),
  t('word:create', 'word', '新建 Word', '从零生成 .docx 文档', ['word', 'docx', '新建', '报告'], '帮我新建一份 Word 文档，主题是{{主题}}。请先简单澄清再开始制作。'),
  t('word:edit', 'word', '精准修改 Word', 'OOXML 解包改 XML 再回包', ['word', '修改', 'xml', '精准', 'docx'], '请精准修改 {{文件名.docx}}：{{改动说明}}。先解包改 XML 再回包，保留原有排版。'),
  t('word:comment', 'word', '添加批注', '在 docx 上添加批注（OOXML 流程）', ['批注', 'comment', '审阅'], '请给 {{文件名.docx}} 添加批注：{{批注内容}}。需要的话锚定到对应段落。'),
  t('word:clean-revisions', 'word', '接受修订', '接受全部修订并另存干净版', ['修订', '接受', 'track changes'], '请接受 {{文件名.docx}} 的全部修订，另存一份干净版本。'),
  t('word:extract-table', 'word', '提取表格', '从 Word 提取表格为 CSV', ['表格', '提取', 'csv'], '请从 {{文件名.docx}} 提取表格为 CSV，并简要说明数据内容。'),
  t('ppt:create', 'ppt', '新建 PPT', '从零生成演示文稿', ['ppt', 'pptx', '新建', '演示'], '帮我新建一份 PPT，主题是{{主题}}，大约{{页数}}页。请先确认风格再制作。'),
  t('ppt:edit', 'ppt', '脚本编辑 PPT', '用 PptxGenJS 脚本修改已有 .pptx', ['ppt', '修改', '脚本', 'pptxgenjs'], '请用脚本修改 {{文件名.pptx}}：{{改动说明}}。先读 pptx/pptxgenjs.md 再 skill_run。'),
  t('ppt:edit-ooxml', 'ppt', '精准修改 PPT', 'OOXML 解包改 slide XML 再回包', ['ppt', 'ooxml', 'xml', '精准', '修改'], '请精准修改 {{文件名.pptx}}：{{改动说明}}。务必走 OOXML：用 ooxml_unpack 解包，编辑 ppt/slides/slide{N}.xml，再 ooxml_pack 回包并保留版式；禁用 skill_run / PptxGenJS。'),
  t('excel:create', 'excel', '新建 Excel', '生成带结构的 xlsx', ['excel', 'xlsx', '新建', '表格'], '帮我新建一份 Excel，用途是{{用途}}，需要哪些字段和 sheet？'),
  t('excel:clean', 'excel', '清洗表格', '规范化不规则表头', ['清洗', '表头', 'normalize'], '{{文件名.xlsx}} 表头比较乱，请规范化并说明改了什么。'),
  t('excel:check-formula', 'excel', '检查公式', '重算并列出公式错误', ['公式', '检查', '错误'], '请检查 {{文件名.xlsx}} 的公式是否有错误，列出问题位置。'),
  t('excel:analyze', 'excel', '数据分析', 'SQL 式汇总、对比、排名', ['分析', '数据', 'sql', '汇总'], '请对 {{文件名.xlsx}} 做数据分析：{{分析需求}}（如汇总、对比、排名）。'),
  t('pdf:create', 'pdf', 'Typst 新建 PDF', '选 Typst 模板写 .typ 并编译', ['typst', 'pdf', '新建', '排版', '公式'], '请基于 Typst 新建 PDF，主题是{{主题}}。先选模板写 .typ 再编译。'),
  t('pdf:edit-typst', 'pdf', '修订 Typst PDF', '修改已有 .typ 并重新编译', ['typst', '修订', '修改', '重编译'], '请修改 {{文件名.typ}}：{{改动说明}}，改完后重新编译为 PDF。'),
  t('pdf:ops', 'pdf', 'PDF 页面操作', '合并、拆分、旋转或删除页面', ['合并', '拆分', '旋转', 'pdf'], '请处理 {{文件名.pdf}}：{{操作说明}}（合并/拆分/旋转/删除指定页）。'),
  t('pdf:forms', 'pdf', 'PDF 表单', '填写或处理 PDF 表单', ['表单', 'form', 'pdf'], '请处理 {{文件名.pdf}} 的表单需求：{{需求说明}}。'),
  t('web:report', 'web', 'HTML 报告', '自由 HTML/CSS 静态报告（非 Markdown 模板）', ['html', '报告', '网页'], '帮我生成一份 HTML 网页报告，主题是{{主题}}，表格和文字要清晰。'),
  t('web:save-pdf', 'web', '导出 PDF', '将 HTML 文件或报告目录导出为 PDF', ['html', 'pdf', '导出'], '请把 {{HTML路径}}（HTML 文件或报告目录）导出为 PDF。'),
];

export function slashItem(id: string): SlashItem | undefined {
  return SLASH_ITEMS.find((i) => i.id === id);
}
