(function () {
  if (typeof ExcelJS === 'undefined') return;
  const wb = new ExcelJS.Workbook();
  for (const key of ['xlsx', 'csv']) {
    const proto = wb[key] && Object.getPrototypeOf(wb[key]);
    if (!proto || typeof proto.writeBuffer !== 'function') continue;
    proto.writeFile = async function (file) {
      const bytes = await this.writeBuffer();
      __pnk_write(String(file), __bytesToB64(bytes));
      return String(file);
    };
  }
})();
