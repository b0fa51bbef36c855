(function () {
  if (typeof docx === 'undefined') return;
  if (docx.Packer && typeof docx.Packer.toBase64String === 'function') {
    docx.Packer.toBuffer = async function (doc) {
      return __b64ToBytes(await docx.Packer.toBase64String(doc));
    };
  }
})();
